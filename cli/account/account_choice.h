// Choosing one of the accounts an e-mail address leads to.
#pragma once

#include "frontend/api_request.h"

#include <QString>
#include <QVariantMap>

class QTextStream;

namespace kyo {

// The reply of the last accepted selection; the sign-in takes it and
// empties it.
QVariantMap &accountSelectionReply();

// Lists the reply's choices, reads a number and sends the selection.
// 0 when the service's reply is in accountSelectionReply (and, when asked,
// the accepted answer in *accepted), else the exit status (2, 3 or 5).
int chooseAccount(const QVariantMap &reply, QTextStream &input, ApiResponse *accepted = nullptr);
QVariantMap accountSelectionBody(const QString &selectionToken, const QString &choiceId,
                                 const QString &installationId);
// The label of one choice, before cleaning.
QString accountChoiceLabel(const QVariantMap &choice);

} // namespace kyo

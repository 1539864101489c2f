// The one line shown for a failed account-service request.
#pragma once

#include <QByteArray>
#include <QString>

namespace kyo {

struct ApiResponse;

// "Kyo couldn’t reach your Kyo account. Check your connection and try again."
QString accountUnreachableText();

// Said when a credential whose release the account has not taken could not
// be kept to send again later.
QString releaseNotKeptText();

QString accountServiceErrorText(const ApiResponse &response, const QString &fallback);
QString accountServiceMessage(const QByteArray &body, int status, const QString &fallback,
                              QString *code = nullptr);
QString accountServiceCodeText(const QString &code, int waitSeconds);

} // namespace kyo

// `kyo login` without an API key: the one-time-code sign-in conversation.
#pragma once

#include <QJsonObject>
#include <QString>

namespace kyo {

// Returns the exit status: 0, 2, 3, 4, 5 or 6.
int runAccountLogin();
// True when KYO_CLI_ASSUME_INTERACTIVE is "1" or standard input is a terminal.
bool inputIsInteractive();
bool looksLikeEmailAddress(const QString &text);
// The reply's challenge_id when it has 1 to 128 printable characters.
QString challengeIdFromReply(const QJsonObject &reply);

} // namespace kyo

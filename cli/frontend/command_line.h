// Shared helpers of the kyo-cli commands: usage errors, options, positional
// words, JSON numbers, URL segments, server text made safe, reply printing.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace kyo {

struct ApiResponse;

int reportUsageError(const QByteArray &message);
int reportUsage(const QString &text);

QString optionValue(const QStringList &words, const QString &name);
const QStringList &valueTakingOptions();
QStringList positionalArguments(const QStringList &words);
QStringList positionalArguments(const QStringList &words, const QStringList &valueOptions);

bool trackChoiceValue(const QString &text, bool allowNone, QJsonValue &out);
// A JSON number as a 64-bit integer, its fraction dropped; 0 for anything
// else and for a number outside the 64-bit range.
qint64 jsonNumberValue(const QJsonValue &value);
qint64 jsonNumber(const QJsonObject &object, const char *name);
QString percentEncoded(const QString &text);

// One-line server text: controls and format characters removed, trimmed.
QString cleanDisplayText(const QString &text);
// text cut to about limit characters for a message: its start and its end,
// joined by an ellipsis, never inside a character.
QString shortenedForDisplay(const QString &text, qsizetype limit);
// Multi-line server text for the terminal: C0 controls other than tab and
// line feed, DEL, C1 controls and bidirectional controls removed.
QString cleanTerminalText(const QString &text);
// Serialised JSON with C1 controls and format characters written as \u
// escapes, so that printing it cannot steer the terminal.
QByteArray escapeJsonForTerminal(const QByteArray &json);

QJsonObject replyObject(const ApiResponse &response);
QJsonObject replyObject(const QByteArray &body);
// The text printReply writes for a body.
QString replyText(const QByteArray &body);
void printReply(const QByteArray &body);
bool stdioIsTerminal();

} // namespace kyo

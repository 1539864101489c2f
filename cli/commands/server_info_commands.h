// The commands that ask the server for one fact: status, quality,
// languages, voices and whoami.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kyo {

struct ApiResponse;

// The request an inline command fills in before the shared request step.
struct InlineApiRequest {
    QString method = QStringLiteral("GET");
    QString path;
    QByteArray body;
    QByteArray apiKey;
    bool reissue = false;
    bool follow = false;
    QString outputPath;
};

// Whether the command word is one of the five server information commands.
bool isServerInfoCommand(const QString &commandWord);
// words: the argument words, command word first. Returns the exit status.
int runServerInfoCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
// The shared request step: sends a filled-in request to the base URL
// followed by its path and returns the answer.
ApiResponse sendInlineRequest(const QString &baseUrl, const InlineApiRequest &request);
// Sends a filled-in request and prints its outcome; returns the exit status.
int runInlineApiRequest(const QString &commandWord, const QStringList &words, const QString &baseUrl,
                        const InlineApiRequest &request);

} // namespace kyo

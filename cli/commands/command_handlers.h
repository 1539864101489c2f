// The API command handlers that main dispatches to by command word. Each
// takes the argument words (command word first, options in place), the base
// URL and the API key, and returns the exit status.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kyo {

using ApiCommandHandler = int (*)(const QStringList &words, const QString &baseUrl,
                                  const QByteArray &apiKey);

int runConnectionsCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runLanternaCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runSessionsCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runDiagnosticsCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runSpeedTestCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runSupportCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runBrowseCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runFavoritesCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runKeysChangeCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);

// keys, devices, the job commands (jobs, job, choose, retry, cancel,
// download, tracks) and submit.
int runKeysCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runDevicesCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runJobCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);
int runSubmitCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey);

} // namespace kyo

// A subtitle job per language for one media file, each followed and saved
// with --wait.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kyo {

// Sends one POST "/subtitles" per language (two or more), in order. Without
// wait prints the replies as one JSON array; with it follows each job and
// saves its result. Returns the first non-zero status, else 0.
int submitSubtitleJob(const QString &baseUrl, const QByteArray &apiKey, const QJsonObject &body,
                      const QStringList &languages, bool wait);

// The languages_together list the job for language carries (empty: none).
QJsonArray languagesTogether(const QStringList &languages, const QString &language);

} // namespace kyo

// Saving a fetched job result: to the --output path (a file there is
// replaced whole; a FIFO or character device, and the program's own standard
// output, are written into; a path whose kind cannot be learnt is refused),
// or under the result's own name in the current folder (never replacing a
// file; a long proposed name is cut to fit the folder).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace kyo {

struct ApiResponse;

// Writes result.body and prints the saved path on outputStream. job may be
// empty; outputPath empty chooses a name. Returns 0, or 7 when the file
// could not be written. savedPath (optional) receives the saved path.
int saveJobResult(const QString &jobId, const ApiResponse &result, const QJsonObject &job,
                  const QString &outputPath, QString *savedPath = nullptr);

// The pieces of the name choice, exposed for the unit tests.
namespace result_naming {
QString contentDispositionFileName(const QByteArray &header);
QString cleanedFileName(const QString &name);
QString fallbackFileName(const QString &jobId, const QByteArray &body);
// Splits a file name into stem and suffix (language and kind words and the
// extension), e.g. "Movie.en.srt" -> {"Movie", ".en.srt"}.
QPair<QString, QString> splitStemAndSuffix(const QString &fileName);
} // namespace result_naming

} // namespace kyo

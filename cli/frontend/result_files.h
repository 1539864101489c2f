// Saving a downloaded result under a free name, never replacing a file and
// never showing part of it under its final name. From writeResultFile until
// chooseResultFileName has moved or removed the temporary file, SIGINT,
// SIGTERM, SIGHUP and SIGQUIT remove that file before they end the process.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

namespace kyo {

// The file calls the mover makes; tests replace them to act out kernels and
// file systems without the no-replace rename or hard links. Each returns 0
// or -1 with errno set.
struct ResultFileCalls {
    int (*renameNoReplace)(const char *from, const char *to);
    int (*link)(const char *from, const char *to);
};
ResultFileCalls &resultFileCalls();
void resetResultFileCalls();

enum class PlaceOutcome { Saved, Taken, TooLong, Failed };

QString writeResultFile(const QString &folder, const QByteArray &bytes, QString *error = nullptr);
QString chooseResultFileName(const QString &temporaryFile, const QString &folder, const QString &stem,
                             const QString &suffix, const QSet<QString> &replaceablePaths,
                             QString *error = nullptr, int firstCounter = 1,
                             const QString &tag = QString());
QString resultFileName(const QString &stem, const QString &suffix, int counter, int budget);
QString taggedResultFileName(const QString &stem, const QString &suffix, const QString &tag, int budget);
bool moveWithoutReplacing(const QString &from, const QString &to, int *errorNumber = nullptr);
// Renames a temporary file of writeResultFile onto target, replacing what is
// there in one step; on failure the temporary file is removed and error
// names the target and the reason.
bool replaceWithResultFile(const QString &temporaryFile, const QString &target, QString *error = nullptr);

// Writes all size bytes to fd, again after interruptions; false with errno
// set when a write fails.
bool writeWhole(int fd, const char *data, qint64 size);

} // namespace kyo

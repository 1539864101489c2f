// Saving a downloaded result under a free name, never replacing a file and
// never showing part of it under its final name. From the moment the
// temporary file of writeResultFile exists until chooseResultFileName (or
// replaceWithResultFile) has moved or removed it, SIGINT, SIGTERM, SIGHUP and
// SIGQUIT remove that file before they end the process. The temporary file
// is synced to the disk before it is moved, and its folder after the move.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

#include <sys/stat.h>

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

// With replaced (the status of a file the result is to replace), the new
// file takes that file's owner and group where the process may give them,
// and its permission bits, the set-user-id, set-group-id and sticky bits
// only when the owner and group could be kept (as cp -p does).
QString writeResultFile(const QString &folder, const QByteArray &bytes, QString *error = nullptr,
                        const struct stat *replaced = nullptr);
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

// The system's text for an error number, as the save messages give reasons.
QString systemReason(int errorNumber);

} // namespace kyo

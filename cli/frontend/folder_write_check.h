// Why a folder or file cannot be written, and what to do about it.
#pragma once

#include <QString>

namespace kyo {

struct FolderWriteCheck {
    bool examined = false;
    bool writable = true;
    QString folder;
    QString file;
    QString problemPath;
    QString problem;
    long long euid = -1;
    long long egid = -1;
    long long owner = -1;
    bool readOnlyMount = false;
};

FolderWriteCheck settingsFolderProblem();
FolderWriteCheck diagnoseFolderWritability(const QString &folder, const QString &file);
QString writeAccessAdvice(const FolderWriteCheck &check, const QString &followUp);
QString ownershipRepairCommand(const FolderWriteCheck &check);

} // namespace kyo

// Finding the port of the kyo-server that process 1 of this container runs.
#pragma once

#include <QString>
#include <QStringList>

namespace kyo {

struct LauncherSyntax {
    QString shortFlags;
    QString shortValueOptions;
    QStringList longFlags;
    QStringList longValueOptions;
    bool plusClusters = false;
    bool assignments = false;
    bool loneDashSkipped = false;
    bool loneDashEndsOptions = false;
};

enum class LauncherKind { None, Init, Env, Shell };

int containerServerPort(const QString &executableFolder);
int serverPortFromCommandLine(const QStringList &arguments, const QString &executableFolder,
                              const QString &processFolder);
LauncherKind containerInitCommand(const QString &program, LauncherSyntax &syntax);
int wrappedProgramIndex(const QStringList &arguments, int start, const LauncherSyntax &syntax);
QString resolveProgramPath(const QString &program, const QString &processFolder);
bool sharesMountNamespace(const QString &processFolderA, const QString &processFolderB);
// The argument list of a process from its cmdline file.
QStringList processArgumentList(const QString &cmdlinePath);

} // namespace kyo

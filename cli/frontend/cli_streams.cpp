/*
 * Defines the shared standard-output and standard-error streams, the client kind (desktop at
 * start) and the application version lookup.
 */
#include "frontend/cli_streams.h"

#include <QCoreApplication>
#include <QIODevice>

#include <cstdio>

namespace kyo {

QTextStream outputStream(stdout, QIODevice::WriteOnly);
QTextStream errorStream(stderr, QIODevice::WriteOnly);

std::atomic<int> clientKind{ClientKindDesktop};

QString applicationVersion()
{
    return QCoreApplication::applicationVersion();
}

} // namespace kyo

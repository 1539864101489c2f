// The entry of kyo-cli: start-up and command dispatch.
#pragma once

#include <QStringList>

namespace kyo {

QStringList moveLeadingConnectionOptions(const QStringList &words);
// Runs one invocation and returns the exit status.
int runKyoCli(int argc, char **argv);

} // namespace kyo

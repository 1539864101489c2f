// The entry of kyo-cli: start-up and command dispatch.
#pragma once

#include <QStringList>

namespace kyo {

QStringList moveLeadingConnectionOptions(const QStringList &words);
// The report of a command word that matches nothing, or of a command whose
// required words are missing; returns 2.
int reportUnknownCommand();
// Runs one invocation and returns the exit status.
int runKyoCli(int argc, char **argv);

} // namespace kyo

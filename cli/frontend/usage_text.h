// The help screen of kyo-cli.
#pragma once

#include <QString>

namespace kyo {

// The full usage text, ASCII, every line ending in a line feed.
const QString &usageText();
// Writes the usage text on outputStream in one write and flushes.
void printUsage();

} // namespace kyo

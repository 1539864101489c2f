// whisper-cli's audio inputs: its decoders open a path once per format they
// try, so a FIFO would be read in part by one and then waited on by the next
// (or waited on for ever when nothing writes to it). Only regular files are
// read from a path; a stream comes on standard input (-f -).
#pragma once

#include <string>

namespace kyo_whisper {

// Empty when PATH is a regular file, a link to one or not there at all (the
// caller reports a missing file), else why it is not read. PATH is looked at,
// never opened.
std::string input_file_problem(const char * path);

} // namespace kyo_whisper

// The one rule for the audio a command is given. A regular file or a block
// device (links followed) is read; what can wait or never ends (a FIFO, a
// socket, a character device such as /dev/zero) and a folder are refused at
// once with what they are. Every open of the audio goes through here: it
// never waits for a writer, and what was opened is looked at again, so a
// FIFO put in the file's place meanwhile is refused too.
#pragma once

#include <sys/types.h>

#include <string>

namespace kyo {

// What a file of `mode` is when it is not read as audio ("a FIFO", "a
// socket", "a character device", "a folder"); null when it is read.
const char* refused_audio_kind(mode_t mode);

// Opens `path` for reading (close-on-exec, blocking reads) and returns the
// descriptor. Errors: "audio file does not exist: PATH" when nothing is
// there; "audio file PATH is not read: it is a FIFO" (or what else it is);
// "open audio file PATH" over the system's reason.
int open_audio_file(const std::string& path);

// The same judgement, the file closed again.
void check_audio_file(const std::string& path);

}  // namespace kyo

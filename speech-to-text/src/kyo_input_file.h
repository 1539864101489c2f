// whisper-cli's audio inputs. A path is opened without waiting and what was
// opened is looked at before a byte is read: what can wait or never ends (a
// FIFO, a socket, a character device) and a folder are refused, a regular
// file or a block device is read through that same descriptor, so a name
// replaced meanwhile (by a FIFO, say) is never read. A stream comes on
// standard input (-f -), and its text shows with an output format on
// standard output (-otxt).
#pragma once

#include <string>
#include <vector>

namespace kyo_whisper {

// Opens PATH for reading without waiting. Returns the descriptor (blocking
// again, closed on exec) when PATH is read; else -1, with *problem set to
// why it is not read when PATH is of a kind that is refused, and empty when
// PATH cannot be opened at all (errno tells why).
int open_input(const char * path, std::string * problem);

// The look at an input path before anything runs: true when PATH would be
// read; else false, after the reason on standard error (the same texts as
// read_input's, and "not found" for a path that does not open).
bool check_input(const char * path);

// Reads the audio input NAME as whisper-cli does: "-" is standard input,
// anything else is opened by open_input and decoded from that descriptor.
// False when nothing was read, after the reason on standard error.
bool read_input(const std::string & name, std::vector<float> & pcmf32,
                std::vector<std::vector<float>> & pcmf32s, bool stereo);

} // namespace kyo_whisper

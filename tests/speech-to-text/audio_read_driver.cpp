// Reads one audio input the way whisper.cpp 1.8.6 reads it, or the way
// whisper-cli reads it, and writes the samples it got, so that the two can be
// compared byte for byte.
//
//   audio_read_driver release|ours [--stereo] INPUT OUT
//
// release: common-whisper's read_audio_data, the release's own code, which
//          opens INPUT by path ("-" is standard input);
// ours:    kyo_whisper::read_input, whisper-cli's reading (the path looked at,
//          then decoded from the descriptor that was opened).
// OUT gets the mono samples as 32-bit floats; with --stereo (whisper-cli's
// -di) both channels follow them. The status is 0 when INPUT was read, 1
// when it was not (the reason on standard error), 2 on a usage error.
#include "common-whisper.h"
#include "kyo_input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char ** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool stereo = false;
    if (args.size() == 4 && args[1] == "--stereo") {
        stereo = true;
        args.erase(args.begin() + 1);
    }
    if (args.size() != 3 || (args[0] != "release" && args[0] != "ours")) {
        fprintf(stderr, "usage: audio_read_driver release|ours [--stereo] INPUT OUT\n");
        return 2;
    }
    std::vector<float> mono;
    std::vector<std::vector<float>> channels;
    const bool read = args[0] == "release" ? read_audio_data(args[1], mono, channels, stereo)
                                           : kyo_whisper::read_input(args[1], mono, channels, stereo);
    if (!read) {
        return 1;
    }
    FILE * out = fopen(args[2].c_str(), "wb");
    if (out == nullptr) {
        fprintf(stderr, "audio_read_driver: cannot open %s: %s\n", args[2].c_str(), strerror(errno));
        return 2;
    }
    bool written = fwrite(mono.data(), sizeof(float), mono.size(), out) == mono.size();
    for (const auto & channel : channels) {
        written = written && fwrite(channel.data(), sizeof(float), channel.size(), out) == channel.size();
    }
    if (fclose(out) != 0 || !written) {
        fprintf(stderr, "audio_read_driver: cannot write %s\n", args[2].c_str());
        return 2;
    }
    return 0;
}

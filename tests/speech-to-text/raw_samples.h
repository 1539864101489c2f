// Raw little-endian float32 mono samples, as the test hosts take their audio.
#pragma once

#include <fstream>
#include <string>
#include <vector>

// The samples of PATH; on a failure FAIL is called with the reason (it does not return).
inline std::vector<float> read_samples(const std::string & path, void (*fail)(const std::string &)) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) fail("cannot open input " + path);
    const std::streamsize bytes = in.tellg();
    std::vector<float> samples(bytes / sizeof(float));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char *>(samples.data()), samples.size() * sizeof(float)))
        fail("cannot read input " + path);
    return samples;
}

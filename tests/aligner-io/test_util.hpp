// Helpers shared by the aligner I/O tests: temporary folders, running
// commands, the Python fixture interpreter and error chains.
#pragma once

#include "../aligner-shared/error_of.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kyo::test {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kyo-aligner-io-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs `cmd` through /bin/sh; returns its exit status (-1 when it died) and
// its standard output in `out` (when given).
inline int run(const std::string& cmd, std::string* out = nullptr) {
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    int st = pclose(f);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs a Python script (given as text) with the Debian interpreter and the
// arguments; throws when it fails.
inline void python(const std::string& script, const std::vector<std::string>& args = {}) {
    TempDir d;
    const std::string sp = d / "script.py";
    std::ofstream(sp) << script;
    std::string cmd = KYO_PYTHON;
    cmd += ' ';
    cmd += shell_quote(sp);
    for (const auto& a : args) {
        cmd += ' ';
        cmd += shell_quote(a);
    }
    if (run(cmd + " 1>&2") != 0) throw std::runtime_error("python fixture failed: " + script);
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}


}  // namespace kyo::test

namespace kyo::test {

// Writes a tar archive at `out` from the JSON description of make_tar.py.
inline void make_tar(const std::string& out, const std::string& spec_json) {
    TempDir d;
    write_file(d / "spec.json", spec_json);
    const std::string cmd = std::string(KYO_PYTHON) + " " + shell_quote(std::string(KYO_ALIGNER_IO_TEST_DIR) + "/make_tar.py") +
                            " " + shell_quote(out) + " " + shell_quote(d / "spec.json") + " 1>&2";
    if (run(cmd) != 0) throw std::runtime_error("make_tar.py failed for " + spec_json);
}

}  // namespace kyo::test

// Small helpers shared by the alignment core tests.
#pragma once

#include "../aligner-shared/error_of.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/error.hpp"

namespace kyo::test {

// A fresh folder removed at the end of the test.
class TempDir {
public:
    // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of tmpl; a
    // failure throws rather than leave path_ empty.
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kyo-core-test-XXXXXX").string();
        char* p = ::mkdtemp(tmpl.data());
        if (!p) throw std::runtime_error("mkdtemp failed");
        path_ = p;
    }
    // The error_code overload of remove_all keeps a failed cleanup from throwing out of the
    // destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    // Lets tests write dir / "name" to get a path inside the folder.
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Creates missing parent folders first; binary mode writes the bytes exactly as given, which the
// byte-level tables in the tests need.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << content;
}

// Reads the whole file in binary mode, so byte counts and line endings compare exactly.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}


}  // namespace kyo::test

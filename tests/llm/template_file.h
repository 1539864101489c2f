// The text of one of the pinned tree's chat templates (KYO_LLAMA_TEMPLATES_DIR), for tests that render it.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

inline std::string read_template(const std::string & name) {
    const std::string path = std::string(KYO_LLAMA_TEMPLATES_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Shared by the kyo-aligner test folders.
#pragma once

#include <functional>
#include <string>

#include "core/error.hpp"

namespace kyo::test {

// Runs `fn` and returns its error chain joined with ": " ("" when it does
// not throw).
inline std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const kyo::Error& e) {
        return e.joined();
    }
    return "";
}

}  // namespace kyo::test

/*
 * Ensures ggml has a CPU back end before a context is made, loading ggml's back ends at most once
 * per process when none is registered.
 */
#include "kyo_backends.h"

#include "ggml-backend.h"

#include <exception>
#include <mutex>

namespace kyo_whisper {

bool backends_ready(std::string & why) {
    static std::once_flag loaded;
    static std::string load_failure;
    // call_once makes concurrent first callers wait for a single load.
    std::call_once(loaded, [] {
        // no exception leaves the library's load functions, ggml's included
        try {
            if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
                ggml_backend_load_all();
            }
        } catch (const std::exception & e) {
            load_failure = std::string(": loading ggml's back ends failed: ") + e.what();
        }
    });
    // Checked on every call, so every later call fails the same way, with any recorded load error
    // appended.
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
        why = "no CPU back end of ggml was found (libggml-cpu-*.so beside libggml)" + load_failure;
        return false;
    }
    return true;
}

} // namespace kyo_whisper

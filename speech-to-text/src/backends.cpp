#include "kyo_backends.h"

#include "ggml-backend.h"

#include <mutex>

namespace kyo_whisper {

bool backends_ready(std::string & why) {
    static std::once_flag loaded;
    std::call_once(loaded, [] {
        if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
            ggml_backend_load_all();
        }
    });
    if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
        why = "no CPU back end of ggml was found (libggml-cpu-*.so beside libggml)";
        return false;
    }
    return true;
}

} // namespace kyo_whisper

// Lists ggml's compute devices: "name<TAB>type<TAB>description" per line.
#include <cstdio>

#include "ggml-backend.h"

// Prints one line per ggml backend device, in the order the backend lists them: its name, a type
// word (cpu, gpu, igpu, or "other" for any other kind) and its description, separated by tabs. It
// always exits with 0.
int main() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t d = ggml_backend_dev_get(i);
        const char* type = "other";
        switch (ggml_backend_dev_type(d)) {
            case GGML_BACKEND_DEVICE_TYPE_CPU: type = "cpu"; break;
            case GGML_BACKEND_DEVICE_TYPE_GPU: type = "gpu"; break;
            case GGML_BACKEND_DEVICE_TYPE_IGPU: type = "igpu"; break;
            default: break;
        }
        std::printf("%s\t%s\t%s\n", ggml_backend_dev_name(d), type, ggml_backend_dev_description(d));
    }
    return 0;
}

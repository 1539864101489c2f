// ggml's back ends for the library's contexts: whisper.cpp runs over ggml's
// loadable back ends, which a host that never called ggml_backend_load_all()
// has not loaded; the library loads them once (the ones beside libggml) when
// the first context is made, and a context is refused, not started, when no
// CPU back end can be found.
#pragma once

#include <string>

namespace kyo_whisper {

// True when ggml has a CPU back end, loading ggml's back ends first (once per
// process) when none is registered yet; false with the reason in WHY.
bool backends_ready(std::string & why);

} // namespace kyo_whisper

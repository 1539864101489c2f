// `kyo logout`: removes this machine's sign-in and the stored API key.
#pragma once

namespace kyo {

// Returns 0, or 6 when the settings could not be updated.
int runLogout();

} // namespace kyo

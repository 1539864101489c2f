// The one wait between polls of the commands that follow something on the
// server (jobs, the connection test, remote help, connection tests).
#pragma once

namespace kyo {

// Blocks the calling thread for the interval. The test hook
// KYO_TEST_POLL_SCALE_PERCENT (0 to 100, read once) shortens every wait to
// that share of the interval; without it the interval is kept as given.
void pollSleep(int milliseconds);

} // namespace kyo

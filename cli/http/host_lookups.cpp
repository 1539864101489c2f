/*
 * A process-wide atomic flag, only ever set to true, marking an abandoned look-up.
 */
#include "http/host_lookups.h"

#include <atomic>

namespace kyo::http {

namespace {

std::atomic<bool> leftRunning{false};

} // namespace

void noteLookupLeftRunning()
{
    leftRunning.store(true);
}

bool lookupLeftRunning()
{
    return leftRunning.load();
}

} // namespace kyo::http

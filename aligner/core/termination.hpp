// What the program leaves behind when it ends on SIGTERM, SIGINT or SIGHUP:
// nothing. Temporary folders, a held bundle cache lock and its staging
// folder register here while they exist, and so do child processes while
// they run. A dedicated thread waits for those signals; on one it kills and
// waits for the children, removes what is registered (newest first), then
// ends the process by the same signal with its default action.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>

namespace kyo::termination {

// Blocks the three signals in the calling thread and starts the waiting
// thread. Call it first thing in main, before any other thread exists, so
// that every later thread inherits the blocked set.
void install();

// Held around the creation of a folder or process and its registration, so
// that a termination sees either both or neither.
std::unique_lock<std::recursive_mutex> hold();

// Registers `undo` (which removes something this process made); the token
// withdraws it again. Withdrawing blocks for ever once a termination is under
// way: the process then ends by the signal.
std::uint64_t add_leftover(std::function<void()> undo);
void drop_leftover(std::uint64_t token);

// A child started by this process (registered under hold() together with its
// start). reap_child waits for it to end, withdraws it and collects its wait
// status (-1 with errno set when it cannot be waited for).
void add_child(pid_t pid);
int reap_child(pid_t pid);

// Returns `status` after any termination under way has finished (which then
// ends the process instead): the last step of main.
int finish(int status);

}  // namespace kyo::termination

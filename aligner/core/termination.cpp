/*
 * Keeps the shared registry of cleanup actions and running children under one recursive mutex, and
 * runs the thread that waits for the signals. clean_up_and_die takes that mutex and never releases
 * it, so every later add, drop, reap or finish call blocks until the process has died by the
 * signal. hold lets a caller keep the same mutex across making something and registering it.
 */
#include "core/termination.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <thread>

namespace kyo::termination {

namespace {

struct Registry {
    std::recursive_mutex mutex;
    std::map<std::uint64_t, std::function<void()>> leftovers;
    std::uint64_t next_token = 1;
    // Pids still running or not yet collected; a termination kills each of them.
    std::set<pid_t> children;
};

// Never destroyed: the waiting thread may still use it while exit() runs.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

// Runs with the registry lock held until the process is gone.
[[noreturn]] void clean_up_and_die(int sig) {
    Registry& r = registry();
    // Locked without an unlock: the process ends with this thread still holding it.
    r.mutex.lock();
    for (pid_t pid : r.children) ::kill(pid, SIGKILL);
    for (pid_t pid : r.children) {
        siginfo_t info;
        // Waited for without collecting it: its own waiter still may.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    // Reverse token order runs the newest registration first; a throwing action is ignored so that
    // the rest still run.
    for (auto it = r.leftovers.rbegin(); it != r.leftovers.rend(); ++it) {
        try {
            it->second();
        } catch (...) {
        }
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

}  // namespace

void install() {
    const sigset_t set = termination_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    registry();
    std::thread([set] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) == 0) clean_up_and_die(sig);
        }
    }).detach();
}

std::unique_lock<std::recursive_mutex> hold() { return std::unique_lock<std::recursive_mutex>(registry().mutex); }

std::uint64_t add_leftover(std::function<void()> undo) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mutex);
    const std::uint64_t token = r.next_token++;
    r.leftovers.emplace(token, std::move(undo));
    return token;
}

void drop_leftover(std::uint64_t token) {
    if (token == 0) return;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mutex);
    r.leftovers.erase(token);
}

void add_child(pid_t pid) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mutex);
    r.children.insert(pid);
}

int reap_child(pid_t pid) {
    siginfo_t info;
    // Waits without collecting, so the zombie keeps the pid taken until it has left children; the
    // kill loop, under the same lock, therefore cannot hit a reused pid.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) break;
    }
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.mutex);
    r.children.erase(pid);
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return status;
        if (errno != EINTR) return -1;
    }
}

int finish(int status) {
    // Blocks for ever while a termination holds the lock, so main cannot return while the cleanup
    // is still running.
    std::lock_guard<std::recursive_mutex> g(registry().mutex);
    return status;
}

}  // namespace kyo::termination

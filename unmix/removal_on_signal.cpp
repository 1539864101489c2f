#include "removal_on_signal.h"

#include <QFile>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>

#include <unistd.h>

namespace {

// A few names at a time at most: the temporary names of the files being
// written or named at that moment. The handler only reads the slots, so it
// needs no lock.
constexpr int kSlots = 16;
std::atomic<char *> slots[kSlots];
std::atomic<char *> restoreTo[kSlots]; // set before its slot's path
char *const kTaken = reinterpret_cast<char *>(1); // a slot being filled
static_assert(std::atomic<char *>::is_always_lock_free, "read from a signal handler");

void removeHeldNames(int signal)
{
    const int savedErrno = errno;
    for (int i = 0; i < kSlots; ++i) {
        const char *path = slots[i].load();
        if (!path || path == kTaken)
            continue;
        if (const char *back = restoreTo[i].load())
            (void)::rename(path, back);
        else
            (void)::unlink(path);
    }
    // The handler was reset to the default action on entry; the signal is
    // blocked until this returns, then ends the process as it would have.
    (void)::raise(signal);
    errno = savedErrno;
}

} // namespace

void installRemovalOnSignals()
{
    struct sigaction action {};
    action.sa_handler = removeHeldNames;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&action.sa_mask, signal);
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal that the starting program ignores (nohup) stays ignored.
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN)
            continue;
        (void)::sigaction(signal, &action, nullptr);
    }
}

bool RemovalOnSignal::hold(const QString &path, const QString &restoreTo)
{
    release();
    if (path.isEmpty())
        return true;
    char *copy = ::strdup(QFile::encodeName(path).constData());
    char *back = restoreTo.isEmpty() ? nullptr : ::strdup(QFile::encodeName(restoreTo).constData());
    if (!copy || (!restoreTo.isEmpty() && !back)) {
        ::free(copy);
        ::free(back);
        return false;
    }
    // The slot is taken first, its restore target set while the handler still
    // skips it, then its path; the handler reads the path first. Like the
    // paths, targets are not freed (a handler may be reading one).
    for (int i = 0; i < kSlots; ++i) {
        char *expected = nullptr;
        if (!slots[i].compare_exchange_strong(expected, kTaken))
            continue;
        ::restoreTo[i].store(back);
        slots[i].store(copy);
        slot_ = i;
        return true;
    }
    ::free(copy);
    ::free(back);
    return false;
}

void RemovalOnSignal::release()
{
    if (slot_ < 0)
        return;
    // The text is not freed: a handler running on another thread may still
    // be reading it (a few short names per run).
    slots[slot_].store(nullptr);
    slot_ = -1;
}

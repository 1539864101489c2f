#include "frontend/leftover_files.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <iterator>
#include <unistd.h>

namespace kyo {

namespace {

// A path that a signal handler may read: set only while the path fits.
struct SignalSafePath {
    std::atomic<bool> set{false};
    char path[PATH_MAX] = {};

    void hold(const QByteArray &bytes)
    {
        set.store(false);
        if (bytes.size() >= qsizetype(sizeof path))
            return;
        std::memcpy(path, bytes.constData(), size_t(bytes.size()) + 1);
        set.store(true);
    }
};

SignalSafePath slots[4];

SignalSafePath &slotOf(LeftoverSlot slot)
{
    return slots[int(slot)];
}

constexpr int leftoverSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[std::size(leftoverSignals)];
bool handlerInstalled[std::size(leftoverSignals)] = {};

void restoreSignalActions()
{
    for (size_t i = 0; i < std::size(leftoverSignals); ++i) {
        if (handlerInstalled[i])
            ::sigaction(leftoverSignals[i], &previousActions[i], nullptr);
        handlerInstalled[i] = false;
    }
}

// While work that Qt names files for runs, a signal waits here, whichever
// thread it reached.
std::atomic<int> deferringDepth{0};
std::atomic<int> deferredSignal{0};

// Removes what the save left and ends the process the way the signal would
// have without this handler.
void removeLeftoversAndEnd(int number)
{
    SignalSafePath &source = slotOf(LeftoverSlot::ClaimSource);
    SignalSafePath &target = slotOf(LeftoverSlot::ClaimTarget);
    // The claimed name goes only when the file to be renamed onto it was
    // still there to remove: then the rename has not happened and cannot
    // happen any more.
    if (source.set.load() && target.set.load() && ::unlink(source.path) == 0)
        ::unlink(target.path);
    for (const LeftoverSlot slot : {LeftoverSlot::ResultTemporary, LeftoverSlot::Download}) {
        if (slotOf(slot).set.load())
            ::unlink(slotOf(slot).path);
    }
    for (size_t i = 0; i < std::size(leftoverSignals); ++i) {
        if (leftoverSignals[i] == number && handlerInstalled[i])
            ::sigaction(number, &previousActions[i], nullptr);
    }
    ::raise(number);
}

extern "C" void removeLeftoversOnSignal(int number)
{
    const int savedErrno = errno;
    if (deferringDepth.load() > 0) {
        int none = 0;
        deferredSignal.compare_exchange_strong(none, number);
    } else {
        removeLeftoversAndEnd(number);
    }
    errno = savedErrno;
}

void installSignalActions()
{
    struct sigaction action {};
    action.sa_handler = removeLeftoversOnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : leftoverSignals)
        sigaddset(&action.sa_mask, number);
    for (size_t i = 0; i < std::size(leftoverSignals); ++i) {
        if (handlerInstalled[i] || ::sigaction(leftoverSignals[i], nullptr, &previousActions[i]) != 0)
            continue;
        // A signal the process ignores stays ignored.
        if (previousActions[i].sa_handler == SIG_IGN)
            continue;
        handlerInstalled[i] = ::sigaction(leftoverSignals[i], &action, nullptr) == 0;
    }
}

} // namespace

void holdLeftover(LeftoverSlot slot, const QByteArray &path)
{
    slotOf(slot).hold(path);
    installSignalActions();
}

void releaseLeftover(LeftoverSlot slot)
{
    slotOf(slot).set.store(false);
    for (const SignalSafePath &held : slots) {
        if (held.set.load())
            return;
    }
    restoreSignalActions();
}

LeftoverSignalsHeld::LeftoverSignalsHeld()
{
    deferringDepth.fetch_add(1);
    installSignalActions();
}

LeftoverSignalsHeld::~LeftoverSignalsHeld()
{
    if (deferringDepth.fetch_sub(1) == 1) {
        if (const int number = deferredSignal.exchange(0))
            removeLeftoversAndEnd(number);
    }
    for (const SignalSafePath &held : slots) {
        if (held.set.load())
            return;
    }
    restoreSignalActions();
}

bool LeftoverSignalsHeld::pending() const
{
    return deferredSignal.load() != 0;
}

} // namespace kyo

/*
 * Sleeps the calling thread for a poll interval scaled by a percentage read once from the
 * environment; the scale stays at 100 when the value is unset, not a number, or outside 0 to 100.
 */
#include "commands/poll_sleeper.h"

#include <QThread>
#include <QtGlobal>

namespace kyo {

namespace {

int pollScalePercent()
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("KYO_TEST_POLL_SCALE_PERCENT", &ok);
    return ok && value >= 0 && value <= 100 ? value : 100;
}

} // namespace

void pollSleep(int milliseconds)
{
    static const int percent = pollScalePercent();
    // Widened before multiplying so large intervals can't overflow int; 1000 ms at 25 percent
    // gives 250.
    const long long scaled = static_cast<long long>(milliseconds) * percent / 100;
    if (scaled > 0)
        QThread::msleep(static_cast<unsigned long>(scaled));
}

} // namespace kyo

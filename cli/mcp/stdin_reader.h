// The reader thread of kyo-cli mcp: standard input cut into lines, the 4 MiB
// message limit, and the end of input, each handed to the main thread as a
// queued call in input order.
#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

namespace KyoCliMcp {

class InputGate;

inline constexpr qsizetype maxMessageBytes = 4194304;

// Milliseconds of the steady clock: when a line was read.
qint64 steadyClockMs();

struct ReaderSink {
    // A line, with when it was read (steadyClockMs).
    std::function<void(const QByteArray &line, qint64 readAtMs)> line;
    // An over-long line, with its top-level id as written (empty when it
    // has none that can be read).
    std::function<void(const QByteArray &idText)> oversizeLine;
    std::function<void()> inputEnded;
    // Bounds how far the reader runs ahead; none: no bound.
    std::shared_ptr<InputGate> gate;
    // A line read ahead that has waited this long for room among the
    // requests pending goes through beside them: its time limit is up (or,
    // for a longer one, running), so it is answered, not held. Negative:
    // lines wait for room however long.
    qint64 lateAfterMs = -1;
};

// Thread body: reads descriptor fd until its end; every call of the sink
// runs on the receiver's thread, in order; inputEnded is the last, once.
void stdinReader(int fd, QObject *receiver, const ReaderSink &sink);

} // namespace KyoCliMcp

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

struct ReaderSink {
    std::function<void(const QByteArray &line)> line;
    // An over-long line, with its top-level id as written (empty when it
    // has none that can be read).
    std::function<void(const QByteArray &idText)> oversizeLine;
    std::function<void()> inputEnded;
    // Bounds how far the reader runs ahead; none: no bound.
    std::shared_ptr<InputGate> gate;
};

// Thread body: reads descriptor fd until its end; every call of the sink
// runs on the receiver's thread, in order; inputEnded is the last, once.
void stdinReader(int fd, QObject *receiver, const ReaderSink &sink);

} // namespace KyoCliMcp

// How a TCP connection ended, as the kernel saw it. Qt reports a reset
// (ECONNRESET) as an ordinary close by the peer and closes its socket at
// once, so the connection is held by a second descriptor from the moment
// it is made: its state then tells an orderly close (FIN) from a reset,
// and bytes the kernel still holds after Qt gave up on the socket (a write
// that failed) can still be read.
#pragma once

#include <QByteArray>

namespace kyo::http {

class ConnectionEnd {
public:
    ConnectionEnd() = default;
    ConnectionEnd(const ConnectionEnd &) = delete;
    ConnectionEnd &operator=(const ConnectionEnd &) = delete;
    ~ConnectionEnd();

    // Holds the connection of descriptor (a connected TCP socket); a
    // negative one, or one that cannot be held, leaves nothing held.
    void hold(qintptr descriptor);
    void release();
    bool holding() const { return fd >= 0; }

    // Whether the connection ended otherwise than by the peer's orderly
    // close: a reset, a time-out, any error the kernel reports. A reset
    // after the peer's orderly close does not count: the close came first.
    bool endedAbruptly();
    // Appends to into the bytes the kernel still holds, without waiting,
    // at most maxBytes; returns how many were appended.
    qint64 drain(QByteArray *into, qint64 maxBytes);

private:
    int fd = -1;
    bool sawError = false;
    bool sawFinFirst = false;
};

} // namespace kyo::http

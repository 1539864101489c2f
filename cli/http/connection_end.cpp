#include "http/connection_end.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kyo::http {

ConnectionEnd::~ConnectionEnd()
{
    release();
}

void ConnectionEnd::hold(qintptr descriptor)
{
    release();
    sawError = false;
    sawFinFirst = false;
    if (descriptor >= 0)
        fd = ::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0);
}

void ConnectionEnd::release()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool ConnectionEnd::endedAbruptly()
{
    if (fd < 0)
        return false;
    if (sawError)
        return true;
    // An orderly close leaves this side in CLOSE_WAIT (nothing is ever
    // written after the request); a reset or a time-out moves it to CLOSE.
    // A reset that came after the peer's orderly close is reported as EPIPE
    // rather than ECONNRESET (the kernel's mark of a reset in CLOSE_WAIT):
    // the close came first and ended what was sent, whenever this side
    // looks. The state is read before the error: a reset may arrive between
    // the two reads, and read the other way round it would show as no
    // error and a closed connection, a reset with no close before it.
    tcp_info info{};
    socklen_t size = sizeof info;
    const bool stateKnown = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
    int error = 0;
    size = sizeof error;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0;
    if (known && error == EPIPE) {
        sawFinFirst = true; // read once: the kernel clears it
        return false;
    }
    if (sawFinFirst)
        return false;
    if (known && error != 0)
        return true;
    return stateKnown && info.tcpi_state == TCP_CLOSE;
}

qint64 ConnectionEnd::drain(QByteArray *into, qint64 maxBytes)
{
    if (fd < 0)
        return 0;
    qint64 taken = 0;
    char block[16384];
    while (taken < maxBytes) {
        const ssize_t count =
            ::recv(fd, block, static_cast<size_t>(std::min<qint64>(sizeof block, maxBytes - taken)), MSG_DONTWAIT);
        if (count > 0) {
            into->append(block, count);
            taken += count;
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            sawError = true; // the reset itself, reported once
        break;
    }
    return taken;
}

} // namespace kyo::http

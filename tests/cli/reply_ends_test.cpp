// How the end of the connection bears on a reply, over plain HTTP and over
// TLS. A reply with a length or chunks is whole once they are, whatever
// follows it. One with neither ends with the connection: over plain HTTP at
// the server's orderly close (a reset before it cuts the reply), over TLS
// only at the server's close_notify (a bare close may be anyone's cut). The
// stand-in ends each connection only once its bytes have reached this
// side, and every case runs a fixed number of rounds, all of which must
// give the same verdict.
#include "frontend/api_request.h"
#include "http/connection_end.h"
#include "http/http_reply.h"

#include "standin_process.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace kyo;

namespace {

constexpr int rounds = 20;

const QByteArray body = "{\"status\":\"ok\",\"text\":\"" + QByteArray(300, 'a') + "\"}";
// Larger than every buffer between the socket and the caller.
const QByteArray large = "{\"status\":\"ok\",\"text\":\"" + QByteArray(3 << 20, 'b') + "\"}";

QByteArray withLength(const QByteArray &content = body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(content.size()) + "\r\n\r\n" + content;
}

QByteArray chunked(bool last)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        + QByteArray::number(body.size(), 16) + "\r\n" + body + "\r\n" + (last ? "0\r\n\r\n" : "");
}

QByteArray unframed(const QByteArray &content = body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + content;
}

QByteArray shortOfLength()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size() + 10) + "\r\n\r\n" + body;
}

// A reply whose body ends with a line feed after its JSON, cut before that
// last byte: what came is whole JSON, yet one byte of the length is missing.
QByteArray oneByteShort()
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size() + 1) + "\r\n\r\n" + body;
}

// Chunks up to the last chunk's size line, without the blank line that
// ends the trailers.
QByteArray lastChunkUnended()
{
    return chunked(false) + "0\r\n";
}

struct Case {
    const char *name;
    StandInProcess::Transport transport;
    QByteArray raw;
    const char *end;
    double gap; // seconds between the close and the reset of "fin-reset"
    bool whole;
    const QByteArray *content = &body;
};

} // namespace

TEST(ReplyEnds, TheEndOfTheConnectionAndTheVerdict)
{
    using T = StandInProcess::Transport;
    const Case cases[] = {
        {"length, then a reset", T::Plain, withLength(), "reset", 0, true},
        {"TLS: length, then a reset", T::Tls, withLength(), "reset", 0, true},
        {"TLS: length, then a bare close", T::Tls, withLength(), "fin", 0, true},
        {"TLS: chunks, then a reset", T::Tls, chunked(true), "reset", 0, true},
        {"TLS: length not reached, close_notify", T::Tls, shortOfLength(), "notify", 0, false},
        {"TLS: chunks without the last, close_notify", T::Tls, chunked(false), "notify", 0, false},
        {"length one byte short, orderly close", T::Plain, oneByteShort(), "fin", 0, false},
        {"TLS: length one byte short, close_notify", T::Tls, oneByteShort(), "notify", 0, false},
        {"last chunk without the trailers' end, orderly close", T::Plain, lastChunkUnended(), "fin", 0, false},
        {"TLS: last chunk without the trailers' end, close_notify", T::Tls, lastChunkUnended(), "notify", 0, false},
        {"unframed, orderly close", T::Plain, unframed(), "fin", 0, true},
        {"unframed, reset", T::Plain, unframed(), "reset", 0, false},
        {"unframed, close then a reset at once", T::Plain, unframed(), "fin-reset", 0, true},
        {"unframed, close then a reset 5 ms later", T::Plain, unframed(), "fin-reset", 0.005, true},
        {"TLS: unframed, close_notify", T::Tls, unframed(), "notify", 0, true},
        {"TLS: unframed, close_notify then a reset", T::Tls, unframed(), "notify-reset", 0, true},
        {"TLS: unframed, bare close", T::Tls, unframed(), "fin", 0, false},
        {"TLS: unframed, reset", T::Tls, unframed(), "reset", 0, false},
        {"TLS: unframed, bare close then a reset at once", T::Tls, unframed(), "fin-reset", 0, false},
        {"TLS: unframed, bare close then a reset 5 ms later", T::Tls, unframed(), "fin-reset", 0.005, false},
        {"TLS: a large reply with a length, then a reset", T::Tls, withLength(large), "reset", 0, true, &large},
        {"TLS: a large unframed reply, close_notify then a reset", T::Tls, unframed(large), "notify-reset", 0, true,
         &large},
    };
    for (const Case &c : cases) {
        QJsonObject rule{{"raw", QString::fromLatin1(c.raw)}, {"end", c.end}, {"gap", c.gap}};
        StandInProcess server({rule}, c.transport);
        if (c.transport == T::Tls)
            server.trustCertificate();
        int whole = 0;
        int cut = 0;
        QString lastError;
        for (int round = 0; round < rounds; ++round) {
            const ApiResponse response = sendApiRequest("GET", QUrl(server.url("/v1/health")), "k");
            if (response.status == 200 && response.body == *c.content) {
                ++whole;
            } else if (response.status == 0 && response.body.isEmpty()) {
                ++cut;
                lastError = response.errorText;
            }
        }
        EXPECT_EQ(whole, c.whole ? rounds : 0) << c.name << ": " << lastError.toStdString();
        EXPECT_EQ(cut, c.whole ? 0 : rounds) << c.name;
        if (!c.whole) {
            // A reply cut short: the server answered, and the reader says
            // how the reply broke off.
            EXPECT_TRUE(lastError.startsWith("The reply broke off before all of it arrived")) << c.name << ": "
                                                                                          << lastError.toStdString();
        }
    }
}

namespace {

// A reply body of 3 KB: more than one small segment, less than any buffer.
const QByteArray threeKb = "{\"status\":\"ok\",\"text\":\"" + QByteArray(3000, 'c') + "\"}";

QByteArray chunkedOf(const QByteArray &content)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        + QByteArray::number(content.size(), 16) + "\r\n" + content + "\r\n0\r\n\r\n";
}

// A stand-in that answers with rule, its certificate trusted over TLS.
std::unique_ptr<StandInProcess> standIn(const QJsonObject &rule, StandInProcess::Transport transport)
{
    auto server = std::make_unique<StandInProcess>(QJsonArray{rule}, transport);
    if (transport == StandInProcess::Transport::Tls)
        server->trustCertificate();
    return server;
}

// How many of count reading requests to server got an answer that passes.
int answersThat(const StandInProcess &server, int count, const std::function<bool(const ApiResponse &)> &passes,
                QString *lastOther)
{
    int passed = 0;
    for (int round = 0; round < count; ++round) {
        const ApiResponse response = sendApiRequest("GET", QUrl(server.url("/v1/health")), "k");
        if (passes(response))
            ++passed;
        else
            *lastOther = response.errorText;
    }
    return passed;
}

bool brokeOff(const ApiResponse &response)
{
    return response.status == 0 && response.body.isEmpty() && response.replyUnusable
        && response.errorText.startsWith("The reply broke off before all of it arrived (");
}

} // namespace

// A whole reply that the server resets as soon as it is written: its bytes
// and the reset reach this side together, and whichever this side sees
// first, the reply is whole. Many rounds, to catch the reading racing the
// reset.
TEST(ReplyEnds, AWholeReplyResetAtOnceIsWhole)
{
    using T = StandInProcess::Transport;
    constexpr int resetRounds = 50;
    const struct {
        const char *name;
        StandInProcess::Transport transport;
        QByteArray raw;
    } cases[] = {
        {"TLS: length", T::Tls, withLength(threeKb)},
        {"TLS: chunks", T::Tls, chunkedOf(threeKb)},
        {"length", T::Plain, withLength(threeKb)},
    };
    for (const auto &c : cases) {
        const auto server = standIn({{"raw", QString::fromLatin1(c.raw)}, {"end", "reset-now"}}, c.transport);
        QString other;
        const int whole = answersThat(
            *server, resetRounds, [](const ApiResponse &r) { return r.status == 200 && r.body == threeKb; }, &other);
        EXPECT_EQ(whole, resetRounds) << c.name << ": " << other.toStdString();
    }
}

// A reply that a reset cut short over TLS broke off, wherever it was cut,
// and says so: the server answered. Also when the server's kernel threw
// away what it still held (a reset without "end" does not wait for the
// bytes to leave, and over TLS they may wait there behind the session
// tickets): then nothing of the reply arrives, but the reset came after the
// request was sent. A reset of plain HTTP before any of an answer came
// stays one.
TEST(ReplyEnds, AReplyCutByAResetBrokeOff)
{
    using T = StandInProcess::Transport;
    constexpr int cutRounds = 10;
    const QByteArray halfBody = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
        + QByteArray::number(threeKb.size()) + "\r\n\r\n" + threeKb.left(threeKb.size() / 2);
    const QByteArray halfHead = "HTTP/1.1 200 OK\r\nContent-Ty";
    const struct {
        const char *name;
        StandInProcess::Transport transport;
        QByteArray raw;
        bool waitForBytes; // "reset-now" rather than a reset that may drop them
        bool mayBeWhole;
    } cases[] = {
        {"TLS: half a body", T::Tls, halfBody, true, false},
        {"TLS: half a body, its bytes maybe dropped", T::Tls, halfBody, false, false},
        {"TLS: a whole reply, its bytes maybe dropped", T::Tls, withLength(threeKb), false, true},
        {"TLS: half a head", T::Tls, halfHead, true, false},
        {"half a head", T::Plain, halfHead, true, false},
    };
    for (const auto &c : cases) {
        QJsonObject rule{{"raw", QString::fromLatin1(c.raw)}};
        if (c.waitForBytes)
            rule["end"] = "reset-now";
        else
            rule["reset"] = true;
        const auto server = standIn(rule, c.transport);
        const bool mayBeWhole = c.mayBeWhole;
        QString other;
        const int passed = answersThat(
            *server, cutRounds,
            [mayBeWhole](const ApiResponse &r) {
                return brokeOff(r) || (mayBeWhole && r.status == 200 && r.body == threeKb);
            },
            &other);
        EXPECT_EQ(passed, cutRounds) << c.name << ": " << other.toStdString();
    }
    StandInProcess silent({QJsonObject{{"raw", ""}, {"reset", true}}});
    const ApiResponse response = sendApiRequest("GET", QUrl(silent.url("/v1/health")), "k");
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.replyUnusable);
    EXPECT_EQ(response.errorText, "Connection reset before an answer came");
}

namespace {

// A connected loopback TCP pair: this side's socket and the peer's.
struct SocketPair {
    int near = -1;
    int far = -1;
    SocketPair()
    {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr *>(&address), size) == 0 && ::listen(listener, 1) == 0
            && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) == 0) {
            near = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(near, reinterpret_cast<sockaddr *>(&address), size) == 0)
                far = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
    }
    ~SocketPair()
    {
        for (const int fd : {near, far}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    void finFromFar() const { ::shutdown(far, SHUT_WR); }
    void resetFromFar()
    {
        const linger now{1, 0};
        ::setsockopt(far, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        ::close(far);
        far = -1;
    }
    // Waits (at most 5 s) until this side's socket is in state; reads
    // neither its bytes nor its error.
    bool nearReaches(int state) const
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000) {
            if (nearState() == state)
                return true;
            QThread::msleep(1);
        }
        return false;
    }
    // This side's TCP state (-1 if unknown); reads neither bytes nor error.
    int nearState() const
    {
        tcp_info info{};
        socklen_t size = sizeof info;
        return ::getsockopt(near, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? info.tcpi_state : -1;
    }
    // Holds this side in end, then closes the far side in order and waits
    // until this side has seen the close.
    bool orderlyCloseHeldBy(http::ConnectionEnd &end) const
    {
        if (far < 0)
            return false;
        end.hold(near);
        finFromFar();
        return nearReaches(TCP_CLOSE_WAIT);
    }
};

} // namespace

// The kernel's word on how a connection ended, for one holder reused from
// connection to connection as a redirect does.
TEST(ConnectionEnd, OrderlyCloseResetAndANewConnection)
{
    http::ConnectionEnd end;
    {
        // An orderly close, then a reset: the kernel reports the reset as
        // EPIPE once; the close came first whenever this side looks.
        SocketPair pair;
        ASSERT_TRUE(pair.orderlyCloseHeldBy(end));
        pair.resetFromFar();
        ASSERT_TRUE(pair.nearReaches(TCP_CLOSE));
        EXPECT_FALSE(end.endedAbruptly()) << "a reset after the orderly close";
        EXPECT_FALSE(end.endedAbruptly()) << "asked again";
    }
    {
        // A new connection starts with nothing known of the last one.
        SocketPair pair;
        ASSERT_GE(pair.far, 0);
        end.hold(pair.near);
        pair.resetFromFar();
        ASSERT_TRUE(pair.nearReaches(TCP_CLOSE));
        EXPECT_TRUE(end.endedAbruptly()) << "a reset on the next connection";
    }
    {
        // A reset seen while draining the kernel's bytes.
        SocketPair pair;
        ASSERT_GE(pair.far, 0);
        end.hold(pair.near);
        ASSERT_EQ(::send(pair.far, "early", 5, 0), 5);
        pair.resetFromFar();
        ASSERT_TRUE(pair.nearReaches(TCP_CLOSE));
        QByteArray drained;
        EXPECT_EQ(end.drain(&drained, 1 << 20), 5);
        EXPECT_EQ(drained, "early");
        EXPECT_TRUE(end.endedAbruptly());
    }
    {
        SocketPair pair;
        ASSERT_TRUE(pair.orderlyCloseHeldBy(end));
        EXPECT_FALSE(end.endedAbruptly()) << "an orderly close after a drained reset";
    }
}

// A reset that arrives while this side is looking, right after the peer's
// orderly close, still comes after the close: the holder is asked over and
// over while the reset lands, and never calls the end abrupt.
TEST(ConnectionEnd, AResetLandingWhileItLooksStillFollowsTheClose)
{
    constexpr int raceRounds = 200;
    int abruptRounds = 0;
    for (int round = 0; round < raceRounds; ++round) {
        http::ConnectionEnd end;
        SocketPair pair;
        ASSERT_TRUE(pair.orderlyCloseHeldBy(end));
        std::thread resetter([&pair] { pair.resetFromFar(); });
        bool abrupt = false;
        QElapsedTimer timer;
        timer.start();
        for (bool closed = false; !closed && timer.elapsed() < 5000;) {
            closed = pair.nearState() == TCP_CLOSE;
            abrupt = end.endedAbruptly() || abrupt;
        }
        resetter.join();
        if (abrupt)
            ++abruptRounds;
    }
    EXPECT_EQ(abruptRounds, 0) << "rounds of " << raceRounds << " in which the reset was taken for the end";
}

// A redirect over TLS starts its new connection with nothing known of the
// last one's close_notify: the next reply, without a length and ended by a
// bare close, is cut. (The close_notify is noted on the first connection
// while the server waits to answer, as the TLS layer reports one.)
TEST(ReplyEnds, ARedirectOverTlsForgetsTheLastCloseNotify)
{
    QJsonObject moved{{"path", "/v1/moved"}, {"status", 302}, {"delay", 0.3}};
    moved["headers"] = QJsonObject{{"Location", "/v1/next"}};
    const QJsonObject next{{"path", "/v1/next"}, {"raw", QString::fromLatin1(unframed())}, {"end", "fin"}};
    StandInProcess server({moved, next}, StandInProcess::Transport::Tls);
    server.trustCertificate();
    HttpReply::Options options;
    options.followSameOrigin = true;
    HttpReply reply("GET", QUrl(server.url("/v1/moved")), {}, {}, options);
    QEventLoop loop;
    QObject::connect(&reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer noteCloseNotify;
    QObject::connect(&noteCloseNotify, &QTimer::timeout, &reply, [&reply, &noteCloseNotify] {
        auto *socket = reply.findChild<QSslSocket *>();
        if (!socket || !socket->isEncrypted())
            return;
        Q_EMIT socket->alertReceived(QSsl::AlertLevel::Warning, QSsl::AlertType::CloseNotify, QString());
        noteCloseNotify.stop();
    });
    noteCloseNotify.start(5);
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    loop.exec();
    ASSERT_TRUE(reply.isFinished());
    EXPECT_EQ(reply.url().path(), "/v1/next");
    EXPECT_NE(reply.error(), QNetworkReply::NoError);
    EXPECT_EQ(server.requests().size(), 2);
}

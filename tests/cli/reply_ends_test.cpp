// How the end of the connection bears on a reply, over plain HTTP and over
// TLS. A reply with a length or chunks is whole once they are, whatever
// follows it. One with neither ends with the connection: over plain HTTP at
// the server's orderly close (a reset before it cuts the reply), over TLS
// only at the server's close_notify (a bare close may be anyone's cut). The
// stand-in ends each connection only once its bytes have reached this
// side, and every case runs a fixed number of rounds, all of which must
// give the same verdict.
#include "frontend/api_request.h"

#include "standin_process.h"

#include <QJsonObject>

#include <gtest/gtest.h>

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

// Replies that do not arrive whole, replies too large to hold, bodies
// streamed into a sink, and requests that change something reaching the
// server at most once.
#include "frontend/api_request.h"

#include "standin_process.h"

#include <QElapsedTimer>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace kyo;

namespace {

QJsonObject rawRule(const QByteArray &bytes)
{
    return QJsonObject{{"raw", QString::fromLatin1(bytes)}};
}

// A deflate (zlib) body of text.
QByteArray deflated(const QByteArray &text)
{
    return qCompress(text).mid(4);
}

QByteArray reply(const QByteArray &headers, const QByteArray &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + headers + "\r\n" + body;
}

} // namespace

TEST(ApiReplyIntegrity, RepliesThatDidNotArriveWholeFail)
{
    const QByteArray zipped = deflated("{\"status\":\"ok\",\"text\":\"" + QByteArray(2000, 'a') + "\"}");
    QByteArray corrupt = zipped;
    for (int i = 10; i < 30; ++i)
        corrupt[i] = char(corrupt[i] ^ 0x5a);
    const struct {
        const char *name;
        QByteArray raw;
        int status;
    } cases[] = {
        {"whole", reply("Content-Length: 2\r\n", "{}"), 200},
        {"shorter than Content-Length", reply("Content-Length: 1000\r\n", "{\"status\":"), 0},
        {"error status cut short",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 500\r\n\r\n{\"error\":", 0},
        {"chunked without its last chunk", reply("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n"), 0},
        {"chunk shorter than its size", reply("Transfer-Encoding: chunked\r\n", "a\r\nhello"), 0},
        // Replies are asked for uncompressed; a compressed one is not read.
        {"compressed though not asked",
         reply("Content-Encoding: deflate\r\nContent-Length: " + QByteArray::number(zipped.size()) + "\r\n", zipped),
         0},
        {"corrupt compressed",
         reply("Content-Encoding: deflate\r\nContent-Length: " + QByteArray::number(corrupt.size()) + "\r\n", corrupt),
         0},
        {"compressed cut short",
         reply("Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(zipped.size()) + "\r\n",
               zipped.left(zipped.size() / 2)),
         0},
        {"identity encoding", reply("Content-Encoding: identity\r\nContent-Length: 2\r\n", "{}"), 200},
    };
    for (const auto &c : cases) {
        StandInProcess server({rawRule(c.raw)});
        const ApiResponse response = sendApiRequest("GET", QUrl(server.url("/v1/health")), "k");
        EXPECT_EQ(StandInProcess::header(server.requests().value(0), "Accept-Encoding"), "identity") << c.name;
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_FALSE(response.tooLarge) << c.name;
        if (c.status == 0) {
            EXPECT_TRUE(response.body.isEmpty()) << c.name;
            EXPECT_FALSE(response.errorText.isEmpty()) << c.name;
        } else {
            EXPECT_TRUE(response.errorText.isEmpty()) << c.name;
            EXPECT_TRUE(response.body.startsWith("{")) << c.name;
        }
    }
}

TEST(ApiReplyIntegrity, BodiesOverTheLimitAreRefused)
{
    QJsonObject declared = rawRule(reply("Content-Length: 104857600\r\n", "[1,2,3"));
    declared["path"] = "/v1/declared";
    StandInProcess server({QJsonObject{{"endless", true}, {"path", "/v1/endless"}}, declared});
    QElapsedTimer timer;
    timer.start();
    ApiResponse response = sendApiRequest("GET", QUrl(server.url("/v1/endless")), "k");
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.tooLarge);
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_LT(timer.elapsed(), 20000);
    // A declared length over the limit is refused before the body comes.
    response = sendApiRequest("GET", QUrl(server.url("/v1/declared")), "k");
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.tooLarge);
}

TEST(ApiReplyIntegrity, SinkTakesBodiesOverTheLimit)
{
    StandInProcess server({QJsonObject{{"endless", true}, {"path", "/v1/endless"}},
                           QJsonObject{{"path", "/v1/small"}, {"status", 200}, {"body", "0123456789"}}});
    qint64 received = 0;
    ApiResponse response;
    sendApiRequestToSink(
        response,
        [&received](const QByteArray &chunk) {
            received += chunk.size();
            return received < 70 * 1024 * 1024;
        },
        "GET", QUrl(server.url("/v1/endless")), "k");
    EXPECT_GE(received, 70 * 1024 * 1024);
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.tooLarge);

    ApiResponse result;
    sendResultRequest(result, QUrl(server.url("/v1/small")), "k");
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, "0123456789");
    EXPECT_TRUE(result.bodyStorage);
    ApiResponse moved;
    moved = std::move(result);
    EXPECT_EQ(moved.body, "0123456789");
}

TEST(ApiReplyIntegrity, ResultCutShortFails)
{
    StandInProcess server({rawRule(reply("Content-Length: 100\r\n", "1\n00:00:01,000"))});
    ApiResponse result;
    sendResultRequest(result, QUrl(server.url("/v1/jobs/j/result")), "k");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.body.isEmpty());
}

TEST(ApiReplyIntegrity, ChangingRequestsReachTheServerAtMostOnce)
{
    for (const char *method : {"POST", "PUT", "PATCH", "DELETE"}) {
        StandInProcess server({QJsonObject{{"close", true}, {"times", 1}}, QJsonObject{{"status", 200}, {"body", "{}"}}});
        const ApiResponse response = sendApiRequest(method, QUrl(server.url("/v1/subtitles")), "k", "{\"a\":1}");
        EXPECT_EQ(response.status, 0) << method;
        EXPECT_FALSE(response.errorText.isEmpty()) << method;
        EXPECT_EQ(server.requests().size(), 1) << method;
        // An answered request still works and carries its body once.
        const ApiResponse second = sendApiRequest(method, QUrl(server.url("/v1/subtitles")), "k", "{\"a\":1}");
        EXPECT_EQ(second.status, 200) << method;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2) << method;
        EXPECT_EQ(StandInProcess::body(requests[1]), "{\"a\":1}") << method;
    }
}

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
    // An answer other than 2xx keeps its status when only its body is
    // unusable: the status line did arrive.
    const struct {
        const char *name;
        QByteArray raw;
        int status;
        QByteArray body;
    } cases[] = {
        {"whole", reply("Content-Length: 2\r\n", "{}"), 200, "{}"},
        {"shorter than Content-Length", reply("Content-Length: 1000\r\n", "{\"status\":"), 0, ""},
        {"error status cut short", "HTTP/1.1 404 Not Found\r\nContent-Length: 500\r\n\r\n{\"error\":", 404, ""},
        {"error in broken chunks", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello", 500, ""},
        {"error with conflicting lengths",
         "HTTP/1.1 503 Busy\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}", 503, ""},
        {"chunked without its last chunk", reply("Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n"), 0, ""},
        {"chunk shorter than its size", reply("Transfer-Encoding: chunked\r\n", "a\r\nhello"), 0, ""},
        // Replies are asked for uncompressed; a compressed one is not read.
        {"compressed though not asked",
         reply("Content-Encoding: deflate\r\nContent-Length: " + QByteArray::number(zipped.size()) + "\r\n", zipped),
         0, ""},
        {"corrupt compressed",
         reply("Content-Encoding: deflate\r\nContent-Length: " + QByteArray::number(corrupt.size()) + "\r\n", corrupt),
         0, ""},
        {"compressed cut short",
         reply("Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(zipped.size()) + "\r\n",
               zipped.left(zipped.size() / 2)),
         0, ""},
        {"identity encoding", reply("Content-Encoding: identity\r\nContent-Length: 2\r\n", "{}"), 200, "{}"},
        // A JSON body that stops inside its top-level value is taken for
        // one cut short, whatever its chunks say; one that is not JSON at
        // all is read as it is.
        {"chunked JSON that stops early", reply("Transfer-Encoding: chunked\r\n", "9\r\n{\"status\"\r\n0\r\n\r\n"), 0,
         ""},
        {"chunked text that is not JSON", reply("Transfer-Encoding: chunked\r\n", "8\r\nnot json\r\n0\r\n\r\n"), 200,
         "not json"},
        // Only part of the content, to a request that asked for all of it.
        {"partial content",
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-15/45\r\nContent-Length: 16\r\n\r\n0123456789abcdef",
         0, ""},
    };
    for (const auto &c : cases) {
        StandInProcess server({rawRule(c.raw)});
        const ApiResponse response = sendApiRequest("GET", QUrl(server.url("/v1/health")), "k");
        EXPECT_EQ(StandInProcess::header(server.requests().value(0), "Accept-Encoding"), "identity") << c.name;
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_FALSE(response.tooLarge) << c.name;
        EXPECT_EQ(response.errorText.isEmpty(), c.status != 0) << c.name;
    }
}

// Replies whose framing is broken: every fault in the headers, the chunk
// sizes or the count of body bytes makes the reply no answer, for a body
// held in memory and for one streamed into a sink alike.
TEST(ApiReplyIntegrity, BrokenFramingIsNoAnswer)
{
    const QByteArray body = "{\"status\":\"ok\",\"text\":\"" + QByteArray(53, 'a') + "\"}";
    ASSERT_EQ(body.size(), 78);
    const QByteArray chunked = "Transfer-Encoding: chunked\r\n";
    const struct {
        const char *name;
        QByteArray raw;
    } cases[] = {
        {"conflicting lengths", reply("Content-Length: 16\r\nContent-Length: 80\r\n", body)},
        {"length with a sign", reply("Content-Length: +16\r\n", body)},
        {"length not a number", reply("Content-Length: 0x4e\r\n", body)},
        {"length and chunks", reply("Content-Length: 16\r\n" + chunked, "4e\r\n" + body + "\r\n0\r\n\r\n")},
        {"unknown transfer coding", reply("Transfer-Encoding: gzip, chunked\r\n", "4e\r\n" + body + "\r\n0\r\n\r\n")},
        // A different length between two equal ones.
        {"lengths first and last equal", reply("Content-Length: 16\r\nContent-Length: 80\r\nContent-Length: 16\r\n", body)},
        {"listed lengths, body shorter", reply("Content-Length: 78, 78\r\n", body.left(40))},
        {"listed lengths, body longer", reply("Content-Length: 16, 16\r\n", body)},
        {"folded header line", reply("X-Note: a\r\n Content-Length: 16\r\nContent-Length: 78\r\n", body)},
        // A blank between a field's name and its colon: a name no reader
        // agrees on, the shape of request smuggling.
        {"blank before a length's colon", reply("Content-Length : 78\r\n", body)},
        {"tab before a length's colon", reply("Content-Length\t: 78\r\n", body)},
        {"blank before a coding's colon", reply("Transfer-Encoding : chunked\r\n", "4e\r\n" + body + "\r\n0\r\n\r\n")},
        {"coding named like chunked", reply("Transfer-Encoding: xchunked\r\n", "4e\r\n" + body + "\r\n0\r\n\r\n")},
        {"chunk size with a sign", reply(chunked, "+4e\r\n" + body + "\r\n0\r\n\r\n")},
        {"chunk size with 0x", reply(chunked, "0x4e\r\n" + body + "\r\n0\r\n\r\n")},
        {"last chunk of -0", reply(chunked, "4e\r\n" + body + "\r\n-0\r\n\r\n")},
        {"empty chunk size", reply(chunked, "\r\n4e\r\n" + body + "\r\n0\r\n\r\n")},
    };
    for (const auto &c : cases) {
        StandInProcess server({rawRule(c.raw), rawRule(c.raw)});
        const ApiResponse response = sendApiRequest("GET", QUrl(server.url("/v1/health")), "k");
        EXPECT_EQ(response.status, 0) << c.name << " " << response.body.constData();
        EXPECT_TRUE(response.body.isEmpty()) << c.name;
        ApiResponse result;
        sendResultRequest(result, QUrl(server.url("/v1/jobs/j/result")), "k");
        EXPECT_EQ(result.status, 0) << c.name << " (result) " << result.body.constData();
        EXPECT_TRUE(result.body.isEmpty()) << c.name;
    }
    // Equal repeated lengths and a well-formed chunked body are whole.
    const QByteArray whole[] = {reply("Content-Length: 78\r\nContent-Length: 78\r\n", body),
                                reply("Content-Length: 78, 78\r\n", body),
                                reply(chunked, "4e\r\n" + body + "\r\n0\r\n\r\n")};
    for (const QByteArray &raw : whole) {
        StandInProcess server({rawRule(raw)});
        const ApiResponse response = sendApiRequest("GET", QUrl(server.url("/v1/health")), "k");
        EXPECT_EQ(response.status, 200) << raw.constData();
        EXPECT_EQ(response.body, body);
    }
}

// A JSON body cut short stops inside its top-level value. Bodies that are
// whole, or not JSON at all, are not taken for cut ones.
TEST(ApiReplyIntegrity, JsonThatStopsEarly)
{
    const struct {
        QByteArray body;
        bool cut;
    } cases[] = {
        {"{\"status\"", true},       {"{\"status\":\"o", true}, {"[1,2", true},
        {"{\"a\":1,", true},         {"{\"a\":tr", true},        {"{\"a\":[{\"b\":nul", true},
        {"  {\"a\":{\"b\":1}  ", true}, {"{\"a\":1}", false},       {"[]\n", false},
        {"", false},                 {"not json", false},        {"ok", false},
        {"{\"a\":1} trailing", false}, {"{oops, \"a\": 1, \"b\": 2, \"c\": 3}", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::jsonEndsEarly(c.body), c.cut) << c.body.constData();
}

// A part of the content is an answer only to a request that asked for a
// range.
TEST(ApiReplyIntegrity, PartialContentOnlyForARange)
{
    const QByteArray partial =
        "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-15/45\r\nContent-Length: 16\r\n\r\n0123456789abcdef";
    StandInProcess server({rawRule(partial), rawRule(partial)});
    const ApiResponse ranged =
        sendApiRequest("GET", QUrl(server.url("/v1/health")), "k", {}, {{"Range", "bytes=0-15"}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.body, "0123456789abcdef");
    ApiResponse result;
    sendResultRequest(result, QUrl(server.url("/v1/jobs/j/result")), "k");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.body.isEmpty());
    EXPECT_FALSE(result.notStored);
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
        StandInProcess server({QJsonObject{{"close", true}, {"times", 2}}, QJsonObject{{"status", 200}, {"body", "{}"}}});
        ApiResponse response = sendApiRequest(method, QUrl(server.url("/v1/subtitles")), "k", "{\"a\":1}");
        EXPECT_EQ(response.status, 0) << method;
        EXPECT_FALSE(response.errorText.isEmpty()) << method;
        EXPECT_EQ(server.requests().size(), 1) << method;
        response = sendApiRequest(method, QUrl(server.url("/v1/jobs/j")), "k");
        EXPECT_EQ(response.status, 0) << method << " without a body";
        EXPECT_EQ(server.requests().size(), 2) << method << " without a body";
        // An answered request still works and carries its body once.
        const ApiResponse second = sendApiRequest(method, QUrl(server.url("/v1/subtitles")), "k", "{\"a\":1}");
        EXPECT_EQ(second.status, 200) << method;
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 3) << method;
        EXPECT_EQ(StandInProcess::body(requests[2]), "{\"a\":1}") << method;
    }
}

TEST(ApiReplyIntegrity, ChangingRequestsFollowNoRedirect)
{
    // The redirect is the answer: no second changing request, no GET of the
    // new address. Account endpoint requests follow none either.
    qputenv("KYO_ACCESS_ENDPOINT", "http://127.0.0.1:1/access/v1");
    for (const int status : {301, 302, 303, 307, 308}) {
        QJsonObject moved{{"status", status}, {"body", "{\"moved\":1}"}};
        moved["headers"] = QJsonObject{{"Location", "/access/v1/next"}};
        StandInProcess server({moved});
        qputenv("KYO_ACCESS_ENDPOINT", server.url("/access/v1").toUtf8());
        int sent = 0;
        for (const char *method : {"DELETE", "POST", "PUT", "PATCH"}) {
            for (const QString &path : {QStringLiteral("/v1/jobs/j"), QStringLiteral("/access/v1/x")}) {
                const ApiResponse response = sendApiRequest(method, QUrl(server.url(path)), "k");
                EXPECT_EQ(response.status, status) << method << " " << status;
                EXPECT_EQ(response.body, "{\"moved\":1}") << method << " " << status;
                EXPECT_EQ(server.requests().size(), ++sent) << method << " " << status;
            }
        }
        EXPECT_EQ(sendApiRequest("GET", QUrl(server.url("/access/v1/x")), "k").status, status);
        for (const QJsonObject &request : server.requests())
            EXPECT_NE(request.value("target").toString(), "/access/v1/next") << status;
    }
    qunsetenv("KYO_ACCESS_ENDPOINT");
}

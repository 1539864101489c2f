// The framing rules of the HTTP reader: which lengths, transfer codings,
// chunk sizes and status lines make a reply's end clear.
#include "http/http_framing.h"

#include <gtest/gtest.h>

using namespace kyo::http;

TEST(HttpFraming, LengthsAndCodings)
{
    const struct {
        const char *name;
        int status;
        HeaderFields fields;
        BodyEnd end; // when clear
        qint64 length;
        bool clear;
    } cases[] = {
        {"length", 200, {{"Content-Length", "12"}}, BodyEnd::Length, 12, true},
        {"zero length", 200, {{"content-length", "0"}}, BodyEnd::None, 0, true},
        {"equal lengths", 200, {{"Content-Length", "12"}, {"Content-Length", "12, 12"}}, BodyEnd::Length, 12, true},
        {"chunked", 200, {{"Transfer-Encoding", "Chunked"}}, BodyEnd::Chunked, -1, true},
        {"neither", 200, {}, BodyEnd::UntilClose, -1, true},
        {"no body for 204", 204, {{"Content-Length", "5"}}, BodyEnd::None, 5, true},
        {"no body for 304", 304, {}, BodyEnd::None, -1, true},
        {"lengths that differ", 200, {{"Content-Length", "12"}, {"Content-Length", "13"}}, {}, 0, false},
        {"a list that differs", 200, {{"Content-Length", "12, 13"}}, {}, 0, false},
        {"a sign", 200, {{"Content-Length", "+12"}}, {}, 0, false},
        {"a minus", 200, {{"Content-Length", "-1"}}, {}, 0, false},
        {"hex", 200, {{"Content-Length", "0xc"}}, {}, 0, false},
        {"blank inside", 200, {{"Content-Length", "1 2"}}, {}, 0, false},
        {"empty", 200, {{"Content-Length", ""}}, {}, 0, false},
        {"too many digits", 200, {{"Content-Length", "1234567890123456789"}}, {}, 0, false},
        {"gzip then chunked", 200, {{"Transfer-Encoding", "gzip, chunked"}}, {}, 0, false},
        {"chunked over two fields", 200, {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, {}, 0,
         false},
        {"chunked twice", 200, {{"Transfer-Encoding", "chunked, chunked"}}, {}, 0, false},
        {"a name like chunked", 200, {{"Transfer-Encoding", "xchunked"}}, {}, 0, false},
        {"identity", 200, {{"Transfer-Encoding", "identity"}}, {}, 0, false},
        {"length and chunks", 200, {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, {}, 0, false},
    };
    for (const auto &c : cases) {
        const Framing framing = replyFraming(c.status, c.fields);
        EXPECT_EQ(framing.fault.isEmpty(), c.clear) << c.name;
        if (c.clear) {
            EXPECT_EQ(framing.end, c.end) << c.name;
            EXPECT_EQ(framing.length, c.length) << c.name;
        }
    }
}

TEST(HttpFraming, ChunkSizes)
{
    const struct {
        QByteArray line;
        qint64 size;
    } cases[] = {
        {"0", 0},           {"4e", 78},       {"4E", 78},      {"004e", 78},     {"a;name=value", 10},
        {"a ; x", 10},      {"a\t;x", 10},    {"", -1},        {"+4e", -1},      {"-0", -1},
        {"0x4e", -1},       {" 4e", -1},      {"4e x", -1},    {"4g", -1},       {";x", -1},
        {"fffffffffffffff", 0xfffffffffffffffLL}, {"1000000000000000", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(chunkSize(c.line), c.size) << c.line.constData();
}

TEST(HttpFraming, StatusLines)
{
    EXPECT_EQ(statusCode("HTTP/1.1 200 OK"), 200);
    EXPECT_EQ(statusCode("HTTP/1.0 404"), 404);
    EXPECT_EQ(statusCode("HTTP/1.1 103 Early Hints"), 103);
    for (const QByteArray line : {QByteArray("HTTP/1.1 +20 OK"), QByteArray("HTTP/1.1 2000 OK"),
                                  QByteArray("HTTP/2 200 OK"), QByteArray("HTCPCP/1.0 418 x"),
                                  QByteArray("HTTP/1.1  200 OK"), QByteArray("HTTP/1.1 099 x"), QByteArray()})
        EXPECT_EQ(statusCode(line), 0) << line.constData();
}

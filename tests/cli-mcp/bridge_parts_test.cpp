// Pieces of the bridge that need no listener: the reader's framing, event
// streams, the id scan of over-long lines, header encoding, listener state
// and the set-up quoting.
#include "mcp/awaited_ids.h"
#include "mcp/json_helpers.h"
#include "mcp/listener_state.h"
#include "mcp/mcp_relay.h"
#include "mcp/relay_replies.h"
#include "mcp/setup_printing.h"
#include "mcp/stdin_reader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace KyoCliMcp;

namespace {

// Runs the reader over the bytes; returns what it posted, in order.
QStringList readAll(const QByteArray &input)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    QStringList posted;
    bool ended = false;
    QObject receiver;
    const ReaderSink sink{
        [&posted](const QByteArray &line) { posted.append(QStringLiteral("line %1").arg(line.size())); },
        [&posted](const QJsonValue &id) {
            posted.append(QStringLiteral("oversize ") + (id.isUndefined() ? QStringLiteral("no id") : QString::fromUtf8(compactJson(id))));
        },
        [&ended] { ended = true; }, nullptr};
    QThread *reader = QThread::create([fd = fds[0], &receiver, sink] { stdinReader(fd, &receiver, sink); });
    reader->start();
    QThread *writer = QThread::create([fd = fds[1], input] {
        qsizetype at = 0;
        while (at < input.size()) {
            const ssize_t n = ::write(fd, input.constData() + at, static_cast<size_t>(std::min<qsizetype>(input.size() - at, 1 << 20)));
            if (n <= 0)
                break;
            at += n;
        }
        ::close(fd);
    });
    writer->start();
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    writer->wait();
    reader->wait();
    delete writer;
    delete reader;
    ::close(fds[0]);
    EXPECT_TRUE(ended);
    return posted;
}

} // namespace

TEST(McpReader, Framing)
{
    const QByteArray limit(maxMessageBytes, 'x');
    const struct {
        const char *name;
        QByteArray input;
        QStringList expected;
    } cases[] = {
        {"4 MiB with CR LF passes", limit + "\r\n", {QStringLiteral("line 4194304")}},
        {"4 MiB with LF passes", limit + "\n", {QStringLiteral("line 4194304")}},
        {"one byte more", limit + "x\nab\n", {QStringLiteral("oversize no id"), QStringLiteral("line 2")}},
        {"ends inside an over-long line", limit + limit, {QStringLiteral("oversize no id")}},
        {"id after 5 MiB of params", "{\"params\":{\"t\":\"" + limit + limit.left(1 << 20) + "\"},\"id\":\"late\"}\n{}\n",
         {QStringLiteral("oversize \"late\""), QStringLiteral("line 2")}},
        {"id first, input ends inside", "{\"id\":8,\"t\":\"" + limit + limit, {QStringLiteral("oversize 8")}},
        {"one byte over, LF only", "{\"id\":9,\"t\":\"" + limit.left(maxMessageBytes - 14) + "\"}\n",
         {QStringLiteral("oversize 9")}},
        {"last line without LF", "a\nbc", {QStringLiteral("line 1"), QStringLiteral("line 2")}},
        {"empty and CR-only lines", "\n\r\n\n", {}},
        {"CR inside stays", "a\rb\r\n", {QStringLiteral("line 3")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readAll(c.input), c.expected);
    }
}

// The compact text of each event, "invalid" for one whose data is no JSON
// object or array.
QList<QByteArray> eventTexts(EventStreamParser &parser)
{
    QList<QByteArray> texts;
    for (const ScannedMessage &event : parser.takeEvents())
        texts.append(event.valid ? event.text : QByteArray("invalid"));
    return texts;
}

TEST(McpReplies, EventStream)
{
    const struct {
        const char *body;
        QList<QByteArray> events;
    } cases[] = {
        {"data: {\"a\":1}\n\ndata:{\"b\":2}\n\n", {"{\"a\":1}", "{\"b\":2}"}},
        {"event: message\r\nid: 4\r\ndata: [1,\r\ndata: 2]\r\n\r\n: comment\n", {"[1,2]"}},
        {"data: {\"last\":true}", {"{\"last\":true}"}},
        {"Data: x\n\n", {}},
        // Lines shorter than "data: ", empty data lines, a carriage return
        // alone, data that is no JSON, a string cut by a line.
        {"data:\ndata:[\ndata\n\r\ndata:\r\n\ndata:  ]\n\n", {"invalid", "invalid"}},
        {"data:\n\ndata:\r\n\r\ndata: \n\n", {}},
        {"data:[1\ndata:]\n\ndata: x\n\ndata: [\"a\ndata: b\"]\n\n", {"[1]", "invalid", "invalid"}},
        {"data: {\"k\":\"v\"}\r\rmore\n\n", {"invalid"}},
    };
    for (const auto &c : cases) {
        for (int split = 0; split < static_cast<int>(qstrlen(c.body)); ++split) {
            EventStreamParser parser;
            parser.feed(QByteArray(c.body).left(split));
            parser.feed(QByteArray(c.body).mid(split));
            parser.end();
            EXPECT_EQ(eventTexts(parser), c.events) << c.body << " split " << split;
        }
    }
    // A line, or an event gathered over several lines, past the limit stops
    // the parser; the events before it stay.
    const struct {
        const char *body;
        bool fits;
        QList<QByteArray> events;
    } bounded[] = {
        {"data: [12345678]\n\n", true, {"[12345678]"}},
        {"data: [123456789]", false, {}},
        {"data: [1234,\ndata: 567890]\n", false, {}},
        {"data: []\n\ndata: [1234567890]\n\n", false, {"[]"}},
        {": a comment longer than the limit\n", false, {}},
    };
    for (const auto &c : bounded) {
        EventStreamParser parser(16);
        bool fits = true;
        for (const char ch : QByteArray(c.body))
            fits = parser.feed(QByteArray(1, ch)) && fits;
        EXPECT_EQ(fits, c.fits) << c.body;
        EXPECT_EQ(parser.overflowed(), !c.fits) << c.body;
        parser.end();
        EXPECT_EQ(eventTexts(parser), c.events) << c.body;
    }
}

TEST(McpOffline, OversizeLineId)
{
    const struct {
        QByteArray head;
        const char *id; // compact JSON of the id, "" when none
    } cases[] = {
        {"\xEF\xBB\xBF  {\"jsonrpc\":\"2.0\",\"id\":42,\"params\":{\"x\":\"", "42"},
        {"{\"method\":\"a}\\\"b\",\"id\":\"x\\\"y\",", "\"x\\\"y\""},
        {"{\"params\":{\"id\":1},\"method\":\"m\",\"id\":7,", "7"},
        {"{\"params\":{\"id\":1, \"more\":\"", ""},
        {"{\"id\":12", ""},
        {"{\"id\":1.5,", ""},
        {"[{\"id\":1}", ""},
    };
    for (const auto &c : cases) {
        const QJsonValue id = oversizeLineId(c.head);
        EXPECT_EQ(id.isUndefined() ? QByteArray() : compactJson(id), QByteArray(c.id)) << c.head.toStdString();
    }
    EXPECT_EQ(compactJson(errorReply(QJsonValue(QJsonValue::Undefined), -32600, QStringLiteral("m"), {})),
              QByteArray(R"({"error":{"code":-32600,"message":"m"},"jsonrpc":"2.0"})"));
}

TEST(McpRelay, McpNameHeader)
{
    EXPECT_EQ(mcpNameHeader(QStringLiteral("get_job")), QByteArray("get_job"));
    EXPECT_EQ(mcpNameHeader(QStringLiteral(" x")), "=?base64?" + QByteArray(" x").toBase64() + "?=");
    EXPECT_EQ(mcpNameHeader(QStringLiteral("caf\u00e9")), "=?base64?" + QByteArray("caf\xC3\xA9").toBase64() + "?=");
    EXPECT_EQ(mcpNameHeader(QStringLiteral("=?base64?abc?=")), "=?base64?" + QByteArray("=?base64?abc?=").toBase64() + "?=");
    EXPECT_EQ(endpointText(QUrl(QStringLiteral("http://127.0.0.1/v1/mcp"))), QStringLiteral("127.0.0.1:80"));
    EXPECT_TRUE(isLiteralLoopback(QStringLiteral("::1")));
    EXPECT_FALSE(isLiteralLoopback(QStringLiteral("localhost")));
}

TEST(McpListenerState, OffValuesAndHelpers)
{
    const struct {
        QVariant value;
        bool off;
    } cases[] = {{QVariant(QStringLiteral(" OFF ")), true}, {QVariant(QStringLiteral("no")), true},
                 {QVariant(QStringLiteral("disabled")), false}, {QVariant(QString()), false},
                 {QVariant(false), true}, {QVariant(0), true}, {QVariant(1), false}, {QVariant(), false}};
    for (const auto &c : cases)
        EXPECT_EQ(isOffValue(c.value), c.off) << c.value.toString().toStdString();
    EXPECT_EQ(parseJsonFragment("\"x\""), QJsonValue(QStringLiteral("x")));
    EXPECT_EQ(parseJsonFragment("12"), QJsonValue(12));
    EXPECT_TRUE(parseJsonFragment("1,2").isUndefined());
    EXPECT_TRUE(isWholeNumber(QJsonValue(7.0)));
    EXPECT_FALSE(isWholeNumber(QJsonValue(7.5)));
    EXPECT_FALSE(isWholeNumber(QJsonValue(QStringLiteral("7"))));
    EXPECT_FALSE(isVisibleAscii(QStringLiteral("a b")));
    EXPECT_FALSE(isVisibleAscii(QStringLiteral("caf\u00e9")));
    EXPECT_FALSE(isVisibleAscii(QString()));
}

TEST(McpSetup, Quoting)
{
    EXPECT_EQ(shellQuoted(QStringLiteral("/usr/local/bin/kyo-cli"), true), QStringLiteral("'/usr/local/bin/kyo-cli'"));
    EXPECT_EQ(shellQuoted(QStringLiteral("mcp"), false), QStringLiteral("mcp"));
    EXPECT_EQ(shellQuoted(QStringLiteral("http://h/a b"), false), QStringLiteral("'http://h/a b'"));
    EXPECT_EQ(shellQuoted(QStringLiteral("it's"), false), QStringLiteral("'it'\\''s'"));
    EXPECT_EQ(shellQuoted(QString(), false), QStringLiteral("''"));
    EXPECT_EQ(shellQuoted(QStringLiteral("\u00e9t\u00e9"), false), QStringLiteral("\u00e9t\u00e9"));
    EXPECT_EQ(jsonQuoted(QStringLiteral("a\"b\\")), QStringLiteral("\"a\\\"b\\\\\""));
}

TEST(McpOutput, CompactJsonWritesWhatQtWrites)
{
    const char *documents[] = {
        R"({"b":1,"a":[true,false,null,{}],"c":{"z":[],"y":"q\"\\/\b\f\n\r\t\u0001\u001f\u007f"}})",
        R"([1e20,-0.5,3,1.5e-7,9007199254740993,-12345678901234,0.1,1e-320,"caf\u00e9 \ud83d\ude00 \u2028"])",
        R"({"":"","\u00e9":{"\u0000":"x"}})",
    };
    for (const char *text : documents) {
        const QJsonDocument document = QJsonDocument::fromJson(text);
        ASSERT_FALSE(document.isNull()) << text;
        const QJsonValue value = document.isArray() ? QJsonValue(document.array()) : QJsonValue(document.object());
        EXPECT_EQ(compactJson(value), document.toJson(QJsonDocument::Compact)) << text;
    }
    EXPECT_EQ(compactJson(QJsonValue(QStringLiteral("a\u0001"))), QByteArray(R"("a\u0001")"));
    // A surrogate without its pair is written as its escape, so an id comes
    // back as it came (Qt writes "?"); a pair is written as its character.
    const struct {
        const char *in, *out;
    } strings[] = {{R"("a\ud800")", R"("a\ud800")"},
                   {R"("\udfff\ud83d\ude00\ud83d")", "\"\\udfff\xF0\x9F\x98\x80\\ud83d\""},
                   {R"("\ude00\ud83d")", R"("\ude00\ud83d")"}};
    for (const auto &s : strings) {
        const QJsonValue value = parseJsonFragment(s.in);
        ASSERT_TRUE(value.isString()) << s.in;
        EXPECT_EQ(compactJson(value), QByteArray(s.out)) << s.in;
        EXPECT_EQ(parseJsonFragment(compactJson(value)), value) << s.in;
    }
}

TEST(McpRelay, AwaitedIdsMatchAnswersByTheirId)
{
    // Keys agree with the comparison of ids.
    const QList<QJsonValue> ids{QJsonValue(1), QJsonValue(1.0), QJsonValue(-0.0), QJsonValue(0), QJsonValue("1"),
                                QJsonValue("01"), QJsonValue(1e300), QJsonValue(9007199254740993.0), QJsonValue(""),
                                QJsonDocument::fromJson("[-0,-0.0,1e0]").array().at(1)};
    for (const QJsonValue &a : ids) {
        for (const QJsonValue &b : ids)
            EXPECT_EQ(requestIdKey(a) == requestIdKey(b), sameRequestId(a, b)) << compactJson(a).constData() << " "
                                                                               << compactJson(b).constData();
    }

    // A batch answered in reverse, with a repeated id and a stray answer.
    QList<QJsonValue> sent;
    for (int n = 0; n < 1000; ++n)
        sent.append(n % 2 ? QJsonValue(n) : QJsonValue(QString::number(n)));
    sent.append(QJsonValue(7));
    AwaitedIds awaited;
    awaited.reset(sent);
    EXPECT_FALSE(awaited.take(QJsonValue(2))); // sent as the text "2"
    EXPECT_FALSE(awaited.wasSent(QJsonValue(2)));
    EXPECT_TRUE(awaited.wasSent(QJsonValue("2")));
    for (int n = 999; n >= 10; --n)
        EXPECT_TRUE(awaited.take(sent.at(n))) << n;
    EXPECT_TRUE(awaited.take(QJsonValue(7.0))); // one of the two sent
    QList<QJsonValue> left = sent.mid(0, 10);
    left.removeAt(7);
    left.append(QJsonValue(7));
    EXPECT_EQ(awaited.remaining(), left);
    EXPECT_FALSE(awaited.isEmpty());
    for (const QJsonValue &id : left)
        EXPECT_TRUE(awaited.take(id));
    EXPECT_FALSE(awaited.take(QJsonValue(7)));
    EXPECT_TRUE(awaited.wasSent(QJsonValue(7)));
    EXPECT_TRUE(awaited.isEmpty());
    EXPECT_TRUE(awaited.remaining().isEmpty());

    // Of an id sent twice and answered once, the later one still waits.
    awaited.reset({QJsonValue(1), QJsonValue(2), QJsonValue(1)});
    EXPECT_TRUE(awaited.take(QJsonValue(1)));
    EXPECT_EQ(awaited.remaining(), (QList<QJsonValue>{QJsonValue(2), QJsonValue(1)}));
}

// Pieces of the bridge that need no listener: the reader's framing, event
// streams, the id scan of over-long lines, header encoding, listener state
// and the set-up quoting.
#include "mcp/awaited_ids.h"
#include "mcp/batch_answers.h"
#include "mcp/input_gate.h"
#include "mcp/json_helpers.h"
#include "mcp/listener_state.h"
#include "mcp/mcp_protocol.h"
#include "mcp/mcp_relay.h"
#include "mcp/relay_replies.h"
#include "mcp/request_id.h"
#include "mcp/setup_printing.h"
#include "mcp/stdin_reader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <unistd.h>

using namespace KyoCliMcp;

namespace {

// Input written in parts: each once that many lines have been posted.
struct InputPart {
    int after = 0;
    QByteArray bytes;
};

// Runs the reader over the input; returns what it posted, in order. With a
// gate, each line posted is handled at once (its request is not counted as
// pending).
QStringList readAll(const QList<InputPart> &parts, const std::shared_ptr<InputGate> &gate = nullptr,
                    qint64 lateAfterMs = -1)
{
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    QStringList posted;
    std::atomic<int> postedCount = 0;
    bool ended = false;
    QObject receiver;
    const ReaderSink sink{
        [&](const QByteArray &line, qint64) {
            posted.append(QStringLiteral("line %1").arg(line.size()));
            if (gate)
                gate->lineHandled(line.size());
            ++postedCount;
        },
        [&](const QByteArray &id) {
            posted.append(QStringLiteral("oversize ") + (id.isEmpty() ? QStringLiteral("no id") : QString::fromUtf8(id)));
            if (gate)
                gate->lineHandled(0);
            ++postedCount;
        },
        [&ended] { ended = true; }, gate, lateAfterMs};
    QThread *reader = QThread::create([fd = fds[0], &receiver, sink] { stdinReader(fd, &receiver, sink); });
    reader->start();
    std::atomic<bool> stop = false;
    QThread *writer = QThread::create([fd = fds[1], &parts, &postedCount, &stop] {
        for (const InputPart &part : parts) {
            while (postedCount < part.after && !stop)
                QThread::msleep(5);
            qsizetype at = 0;
            while (at < part.bytes.size() && !stop) {
                const ssize_t n = ::write(fd, part.bytes.constData() + at,
                                          static_cast<size_t>(std::min<qsizetype>(part.bytes.size() - at, 1 << 20)));
                if (n <= 0)
                    break;
                at += n;
            }
        }
        ::close(fd);
    });
    writer->start();
    QElapsedTimer clock;
    clock.start();
    while (!ended && clock.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // A reader that never ended is let go, and the writer with it.
    stop = true;
    if (gate)
        gate->close();
    reader->wait();
    char drain[65536];
    while (::read(fds[0], drain, sizeof drain) > 0) {
    }
    writer->wait();
    delete writer;
    delete reader;
    ::close(fds[0]);
    EXPECT_TRUE(ended);
    return posted;
}

QStringList readAll(const QByteArray &input)
{
    return readAll({InputPart{0, input}});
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

TEST(McpReader, LinesHeldBehindThePendingBound)
{
    // While the requests pending are at their bound, the reader reads on and
    // holds up to 4,096 lines (8 MiB) in order. Past either bound it waits
    // for room, but a line held as long as its time limit goes through
    // beside the requests pending, whatever else waits; and what a line
    // held leaves frees its bytes.
    const auto lines = [](int count, qsizetype size) {
        const QByteArray head = "{\"id\":1,\"p\":\"";
        const QByteArray line = head + QByteArray(size - head.size() - 2, 'x') + "\"}";
        QByteArray input;
        for (int n = 0; n < count; ++n)
            input += line + '\n';
        return input;
    };
    const auto expected = [](int count, qsizetype size) {
        QStringList posted;
        for (int n = 0; n < count; ++n)
            posted.append(QStringLiteral("line %1").arg(size));
        return posted;
    };
    const qsizetype big = 65536;
    const int bigPerBound = int(maxBytesInHand / big); // lines held up to 8 MiB
    const struct {
        const char *name;
        QList<InputPart> parts;
        QStringList posted;
    } cases[] = {
        {"4,097 lines held", {{0, lines(4097, 16)}}, expected(4097, 16)},
        {"over 8 MiB held", {{0, lines(bigPerBound + 1, big)}}, expected(bigPerBound + 1, big)},
        {"8 MiB held in turn, 4 MiB at a time",
         {{0, lines(bigPerBound / 2, big)}, {bigPerBound / 2, lines(bigPerBound / 2, big)},
          {bigPerBound, lines(bigPerBound / 2, big)}},
         expected(bigPerBound / 2 * 3, big)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<InputGate>();
        for (qsizetype n = 0; n < maxPendingRequests; ++n)
            gate->requestPending(1);
        EXPECT_EQ(readAll(c.parts, gate, 300), c.posted);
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
        const char *id; // the id as written, "" when none
    } cases[] = {
        {"\xEF\xBB\xBF  {\"jsonrpc\":\"2.0\",\"id\":42,\"params\":{\"x\":\"", "42"},
        {"{\"method\":\"a}\\\"b\",\"id\":\"x\\\"y\",", "\"x\\\"y\""},
        {"{\"params\":{\"id\":1},\"method\":\"m\",\"id\":7,", "7"},
        {"{\"params\":{\"id\":1, \"more\":\"", ""},
        {"{\"id\":12", ""},
        {"{\"id\":1.5,", ""},
        {"[{\"id\":1}", ""},
        {"{\"id\":-0,", "-0"},
        {"{\"id\":1.0e1,", "1.0e1"},
        {"{\"id\":1.05e1,", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(oversizeLineId(c.head), QByteArray(c.id)) << c.head.toStdString();
    EXPECT_EQ(errorReply(RequestId(), -32600, QStringLiteral("m"), {}),
              QByteArray(R"({"error":{"code":-32600,"message":"m"},"jsonrpc":"2.0"})"));
    EXPECT_EQ(errorReply(RequestId::fromJson("1.0"), -32600, QStringLiteral("m"), {}),
              QByteArray(R"({"error":{"code":-32600,"message":"m"},"id":1.0,"jsonrpc":"2.0"})"));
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

TEST(McpRequestId, SameIdByExactValue)
{
    // Ids in one row are one id; ids of different rows are not.
    const QList<QList<QByteArray>> same = {
        {"9007199254740992"},
        {"9007199254740993"},
        {"12345678901234567890"},
        {"12345678901234567891"},
        {"1", "1.0", "1e0", "10e-1", "0.1E+1", "1.000000000000000000000000000000000"},
        {"100", "1e2", "1E+2", "100.0", "10000e-2"},
        {"0", "-0", "0.0", "-0.0e-5", "0e999999999999999999999"},
        {"-7", "-7.0", "-0.7e1"},
        {"1e20", "100000000000000000000"},
        {"\"a\"", "\"\\u0061\""},
        {"\"7\""},
        {"\"\""},
        {"\"\\ud800\"", "\"\\uD800\""},
        {"\"\\udc00\""},
    };
    for (qsizetype row = 0; row < same.size(); ++row) {
        for (const QByteArray &text : same.at(row)) {
            const RequestId id = RequestId::fromJson(text);
            ASSERT_FALSE(id.isEmpty()) << text.toStdString();
            EXPECT_EQ(id.text(), text); // echoed as written
            for (qsizetype other = 0; other < same.size(); ++other) {
                for (const QByteArray &otherText : same.at(other))
                    EXPECT_EQ(id == RequestId::fromJson(otherText), row == other) << text.toStdString() << " "
                                                                                   << otherText.toStdString();
            }
        }
    }
    EXPECT_EQ(RequestId::fromJson("12345678901234567890").key(), QByteArray("12345678901234567890"));
    EXPECT_EQ(RequestId::fromJson("-0.5e1").key(), QByteArray("-5"));

    // Not usable as an id: a fraction, a number past a double's range, no
    // number or string at all.
    for (const QByteArray text : {"1.5", "1e-1", "1.0000000000000000001", "1e400", "-1e309", "null", "true", "{}",
                                  "[1]", "01", "1.", ".5", "+1", "1e", ""})
        EXPECT_TRUE(RequestId::fromJson(text).isEmpty()) << text.toStdString();
}

TEST(McpRelay, AwaitedIdsMatchAnswersByTheirId)
{
    const auto id = [](const QByteArray &text) { return RequestId::fromJson(text); };
    // An answer is matched exactly when its id is the id sent.
    const QList<QByteArray> ids{"1",   "1.0",   "-0", "0", "\"1\"", "\"01\"", "1e300", "9007199254740993", "9007199254740992",
                                "\"\"", "\"\\u0031\""};
    for (const QByteArray &a : ids) {
        for (const QByteArray &b : ids) {
            AwaitedIds awaited;
            awaited.reset({Owed{id(a)}});
            const bool same = id(a) == id(b);
            EXPECT_EQ(awaited.wasSent(id(b)), same) << a.constData() << " " << b.constData();
            EXPECT_EQ(awaited.take(id(b)), same) << a.constData() << " " << b.constData();
            EXPECT_EQ(awaited.isEmpty(), same);
        }
    }
    AwaitedIds collide;
    collide.reset({Owed{id("9007199254740993")}, Owed{id("1")}});
    EXPECT_FALSE(collide.take(id("9007199254740992")));
    EXPECT_TRUE(collide.take(id("1.0")));
    EXPECT_FALSE(collide.take(RequestId()));

    // A batch answered in reverse, with a repeated id and a stray answer:
    // each answer takes its member's place, with the id as the member wrote
    // it, and the members left get the error, in batch order.
    const auto errorFor = [](const RequestId &owed) { return "{\"error\":" + owed.text() + "}"; };
    QList<Owed> sent;
    for (int n = 0; n < 1000; ++n)
        sent.append(Owed{id(n % 2 ? QByteArray::number(n) : '"' + QByteArray::number(n) + '"')});
    sent.append(Owed{id("7")});
    AwaitedIds awaited;
    awaited.reset(sent);
    BatchAnswers batch;
    batch.reset(sent.size());
    for (qsizetype n = 0; n < sent.size(); ++n)
        batch.expect(n, sent.at(n).id);
    EXPECT_FALSE(awaited.take(id("2"))); // sent as the text "2"
    EXPECT_FALSE(batch.take(id("2"), "{\"id\":2}"));
    EXPECT_FALSE(awaited.wasSent(id("2")));
    EXPECT_TRUE(awaited.wasSent(id("\"2\"")));
    // The listener spells the numbers its own way.
    const auto spelled = [](int n) { return n % 2 ? QByteArray::number(n) + ".0" : '"' + QByteArray::number(n) + '"'; };
    for (int n = 999; n >= 10; --n) {
        EXPECT_TRUE(awaited.take(sent.at(n).id)) << n;
        EXPECT_TRUE(batch.take(id(spelled(n)), "{\"id\":" + spelled(n) + ",\"result\":" + QByteArray::number(n) + "}"));
    }
    EXPECT_TRUE(awaited.take(id("7.0"))); // one of the two sent
    EXPECT_TRUE(batch.take(id("7.0"), "{\"id\":7.0,\"result\":\"first\"}"));
    EXPECT_TRUE(batch.waiting());
    EXPECT_FALSE(awaited.isEmpty());
    QByteArray expected = "[";
    for (int n = 0; n < 1001; ++n) {
        const QByteArray written = sent.at(n).id.text();
        expected += n == 7 ? "{\"id\":7,\"result\":\"first\"}"
                  : n < 10 || n == 1000 ? errorFor(sent.at(n).id)
                  : "{\"id\":" + written + ",\"result\":" + QByteArray::number(n) + "}";
        expected += n < 1000 ? "," : "]";
    }
    EXPECT_EQ(batch.finish(errorFor), expected);
    EXPECT_EQ(batch.heldBytes(), 0);

    // Of an id sent twice and answered once, the later one still waits; a
    // third answer finds no member.
    awaited.reset({Owed{id("1")}, Owed{id("2")}, Owed{id("1.0")}});
    batch.reset(4);
    batch.answerHere(0, "{\"here\":0}");
    batch.expect(1, id("1"));
    batch.expect(2, id("2"));
    batch.expect(3, id("1.0"));
    EXPECT_TRUE(awaited.take(id("1")));
    EXPECT_TRUE(batch.take(id("1"), "{\"id\":1,\"result\":\"a\"}"));
    EXPECT_TRUE(awaited.take(id("1")));
    EXPECT_TRUE(batch.take(id("1"), "{\"id\":1,\"result\":\"b\"}"));
    EXPECT_FALSE(awaited.take(id("1")));
    EXPECT_FALSE(batch.take(id("1"), "{\"id\":1,\"result\":\"c\"}"));
    EXPECT_EQ(batch.finish(errorFor),
              "[{\"here\":0},{\"id\":1,\"result\":\"a\"},{\"error\":2},{\"id\":1.0,\"result\":\"b\"}]");
    // Members that owe no answer leave no place; a batch of them, no line.
    batch.reset(3);
    batch.answerHere(0, QByteArray());
    batch.answerHere(2, "{\"here\":2}");
    EXPECT_EQ(batch.finish(errorFor), "[{\"here\":2}]");
    batch.reset(2);
    batch.answerHere(1, QByteArray());
    EXPECT_EQ(batch.finish(errorFor), QByteArray());
}

TEST(McpRelay, BatchAnswersOfExactly64MiBAreKept)
{
    // The listener's answers to a relayed batch, and the bridge's own, are
    // bounded as the bridge's offline answers are: each answer with the
    // byte before it, up to 64 MiB; one byte more, an error for each
    // request.
    const QByteArray head = R"({"id":1,"result":")";
    const QByteArray tail = R"("})";
    for (const qsizetype extra : {0, 1}) {
        SCOPED_TRACE(extra);
        BatchAnswers batch;
        batch.reset(2);
        batch.noteRequestId("1");
        batch.expect(1, RequestId::fromJson("1"));
        const QByteArray own = R"({"error":{},"id":"own"})";
        batch.answerHere(0, own);
        const qsizetype text = maxBatchAnswerBytes + extra - (own.size() + 1) - (head.size() + tail.size() + 1);
        QByteArray answer;
        answer.reserve(head.size() + text + tail.size());
        answer.append(head).append(text, 'x').append(tail);
        EXPECT_TRUE(batch.take(RequestId::fromJson("1"), std::move(answer)));
        const QByteArray line = batch.finish([](const RequestId &) { return QByteArray("{}"); });
        if (extra) {
            ASSERT_LT(line.size(), 1 << 20); // not the answers
            EXPECT_EQ(line, batchTooLargeAnswer({"1"}));
        } else {
            EXPECT_EQ(line.size(), maxBatchAnswerBytes + 1); // and the closing bracket
            EXPECT_TRUE(line.startsWith("[" + own + "," + head)) << line.left(100).toStdString();
        }
    }
}

TEST(McpRequestId, WholeNumbersUpToTheLargestDouble)
{
    // 309 digits is where a double's whole numbers end: up to its largest
    // value an id is usable, by its exact value; past it, not.
    const QByteArray zeros308(308, '0');
    const QByteArray largest = "17976931348623157" + QByteArray(292, '0'); // 1.7976931348623157e308
    const QList<QList<QByteArray>> same = {
        {"1e308", "1" + zeros308, "10e307", "1" + zeros308 + ".0"},
        {"-1e308", "-1" + zeros308},
        {"1.7976931348623157e308", largest},
        {"1.0000000000000001e308"}, // the same double as 1e308, another value
        {"9" + QByteArray(307, '9')}, // 308 digits
    };
    for (qsizetype row = 0; row < same.size(); ++row) {
        for (const QByteArray &text : same.at(row)) {
            const RequestId id = RequestId::fromJson(text);
            ASSERT_FALSE(id.isEmpty()) << text.toStdString();
            EXPECT_EQ(id.text(), text);
            for (qsizetype other = 0; other < same.size(); ++other) {
                for (const QByteArray &otherText : same.at(other))
                    EXPECT_EQ(id == RequestId::fromJson(otherText), row == other) << text.toStdString() << " "
                                                                                   << otherText.toStdString();
            }
        }
    }
    EXPECT_EQ(RequestId::fromJson("1e308").key(), "1" + zeros308);
    EXPECT_EQ(RequestId::fromJson("1.7976931348623157e308").key(), largest);
    for (const QByteArray text : {QByteArray("1e309"), QByteArray("1.8e308"), QByteArray("-1.8e308"),
                                  "18" + QByteArray(307, '0'), "1" + zeros308 + "0"})
        EXPECT_TRUE(RequestId::fromJson(text).isEmpty()) << text.toStdString();
}

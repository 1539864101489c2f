// How kyo-cli tells whose the body of an answer through an HTTP proxy is
// when its head cannot: JSON, as Kyo's errors are, read a piece at a time;
// a body that begins with "{" or "[" and is no JSON is the proxy's
// (api_request_test.cpp and e2e_real_proxies_test.py run it end to end).
#include "http/held_body.h"

#include <gtest/gtest.h>

#include "gzip_bytes.h"

using namespace kyo::http;

namespace {

enum class Read { Whole, Start, Fails };

// A JSON text of size bytes: an error with padding.
QByteArray jsonOfSize(qsizetype size)
{
    const QByteArray start = R"({"error":"Busy","pad":")";
    return start + QByteArray(size - start.size() - 2, 'x') + "\"}";
}

} // namespace

TEST(JsonSyntax, WholeTextsTheirStartsAndWhatIsNone)
{
    const struct {
        QByteArray text;
        Read read;
    } rows[] = {
        {"{}", Read::Whole},
        {"[]", Read::Whole},
        {" [ ] \r\n\t", Read::Whole},
        {R"({"error":"Busy","hint":"Try again later."})", Read::Whole},
        {R"({ "a" : { "b" : [ true , false , null ] } , "" : 0 })", Read::Whole},
        {R"(["\"\\\/\b\f\n\r\t\u12aF", "é"])", Read::Whole},
        {"[0, -0, 1, -12, 0.5, -1.25e+10, 1E5, 2e-3, 30]", Read::Whole},
        {"[[[[[]]]]]", Read::Whole},
        {"12", Read::Whole},
        {"-0.5e7 ", Read::Whole},
        {"\"text\"", Read::Whole},
        {"null", Read::Whole},
        // Starts of a JSON text, not yet whole.
        {"", Read::Start},
        {"  ", Read::Start},
        {"{", Read::Start},
        {R"({"a")", Read::Start},
        {R"({"a":)", Read::Start},
        {R"({"a":1,)", Read::Start},
        {"[1,", Read::Start},
        {"[1", Read::Start},
        {"[1.", Read::Start},
        {"[1e", Read::Start},
        {"[1e+", Read::Start},
        {"[-", Read::Start},
        {"[tr", Read::Start},
        {R"(["\u12)", Read::Start},
        {R"(["a\)", Read::Start},
        {"1.", Read::Start},
        {"[[[[[]]]]", Read::Start},
        // No JSON text begins so.
        {"[error] Access denied by policy.", Read::Fails},
        {"{upstream} is down", Read::Fails},
        {"{oops", Read::Fails},
        {"{a:1}", Read::Fails},
        {"[1,]", Read::Fails},
        {R"({"a":1,})", Read::Fails},
        {"[01]", Read::Fails},
        {"[.5]", Read::Fails},
        {"[1.e5]", Read::Fails},
        {"[1e]", Read::Fails},
        {"[+1]", Read::Fails},
        {"[-]", Read::Fails},
        {"[tru e]", Read::Fails},
        {"[True]", Read::Fails},
        {"[NaN]", Read::Fails},
        {R"({"a" 1})", Read::Fails},
        {"[1 2]", Read::Fails},
        {"{]", Read::Fails},
        {"[}", Read::Fails},
        {"[1}", Read::Fails},
        {R"({"a":1])", Read::Fails},
        {"[]]", Read::Fails},
        {"{} {}", Read::Fails},
        {"{}x", Read::Fails},
        {"12 3", Read::Fails},
        {R"(["\x"])", Read::Fails},
        {"[\"a\nb\"]", Read::Fails},
        {R"(["\u12G4"])", Read::Fails},
        {"['a']", Read::Fails},
        {"<html>", Read::Fails},
        {"\xEF\xBB\xBF{}", Read::Fails}, // a byte-order mark is the body's, not JSON's
    };
    for (const auto &row : rows) {
        // At once and a byte at a time.
        for (const qsizetype piece : {row.text.size(), qsizetype(1)}) {
            JsonSyntax syntax;
            bool going = true;
            for (qsizetype at = 0; at < row.text.size(); at += piece)
                going = syntax.take(QByteArrayView(row.text).sliced(at, std::min(piece, row.text.size() - at)));
            const Read read = syntax.failed() ? Read::Fails : syntax.whole() ? Read::Whole : Read::Start;
            EXPECT_EQ(read, row.read) << row.text.constData() << " in pieces of " << piece;
            EXPECT_EQ(going, !syntax.failed()) << row.text.constData();
        }
    }
    // Nothing is read after a fault.
    JsonSyntax syntax;
    EXPECT_FALSE(syntax.take("[1,]"));
    EXPECT_FALSE(syntax.take("[]"));
    EXPECT_TRUE(syntax.failed());
    EXPECT_FALSE(syntax.whole());
}

TEST(HeldBody, WhoseABodyIsFromWhatCame)
{
    using Source = PlainAnswer;
    constexpr Source Kyo = Source::Target;
    constexpr Source Proxy = Source::Proxy;
    constexpr Source Unsure = Source::Unsure;
    const QByteArray mark = "\xEF\xBB\xBF";
    const QByteArray busy = R"({"error":"Busy","hint":"Try again later."})";
    const qsizetype bound = HeldBody::maxLooked;
    // A JSON text whose last byte breaks it: within the look, and one byte
    // past it.
    QByteArray brokenAtBound = jsonOfSize(bound);
    brokenAtBound.back() = ']';
    QByteArray brokenPastBound = jsonOfSize(bound + 1);
    brokenPastBound.back() = ']';
    const struct {
        QByteArray body;
        QByteArray coding;
        // Whose it is while more may come, once it came whole, and once it
        // is cut (it broke off, filled its bound, or time ran out).
        Source open, whole, cut;
    } rows[] = {
        // JSON is Kyo's once it came whole; cut, its start tells.
        {R"({"error":"Invalid API key"})", "", Unsure, Kyo, Kyo},
        {" \r\n\t[1, 2]\n", "", Unsure, Kyo, Kyo},
        {mark + busy, "", Unsure, Kyo, Kyo},
        {mark + "\r\n" + busy, "", Unsure, Kyo, Kyo},
        {jsonOfSize(bound), "", Unsure, Kyo, Kyo},
        {R"({"error":"Invalid)", "", Unsure, Proxy, Kyo},
        {"[", "", Unsure, Proxy, Kyo},
        {mark + "\r\n{", "", Unsure, Proxy, Kyo},
        // A proxy's page that begins with a bracket, as soon as it is no
        // JSON.
        {"[error] Access denied by policy.", "", Proxy, Proxy, Proxy},
        {"[error", "", Proxy, Proxy, Proxy},
        {"{upstream} is down", "", Proxy, Proxy, Proxy},
        {"{oops}", "", Proxy, Proxy, Proxy},
        {busy + " and more", "", Proxy, Proxy, Proxy},
        {busy + busy, "", Proxy, Proxy, Proxy},
        {brokenAtBound, "", Proxy, Proxy, Proxy},
        // Past the look, only the start tells.
        {brokenPastBound, "", Kyo, Kyo, Kyo},
        // Anything else tells at its first character.
        {"<html><body>Access Denied</body></html>", "", Proxy, Proxy, Proxy},
        {"<", "", Proxy, Proxy, Proxy},
        {"\n\n  <html>", "", Proxy, Proxy, Proxy},
        {"Forbidden", "", Proxy, Proxy, Proxy},
        {"\"a string\"", "", Proxy, Proxy, Proxy},
        {mark + mark + "{}", "", Proxy, Proxy, Proxy},
        {"\xEF\xBB{}", "", Proxy, Proxy, Proxy},
        // Nothing but blanks (or part of a mark) tells nothing.
        {"", "", Unsure, Proxy, Proxy},
        {"  ", "", Unsure, Proxy, Proxy},
        {"\xEF\xBB", "", Unsure, Proxy, Proxy},
        {mark + " ", "", Unsure, Proxy, Proxy},
        // Compressed: looked at decoded.
        {gzipped(R"({"error":"x"})"), "gzip", Unsure, Kyo, Kyo},
        {gzipped(mark + "  [1]"), "X-GZIP", Unsure, Kyo, Kyo},
        {qCompress(QByteArray(R"({"error":"x"})")).mid(4), "deflate", Unsure, Kyo, Kyo},
        {gzipped(jsonOfSize(200000)), "gzip", Kyo, Kyo, Kyo},
        {gzipped("[" + QByteArray(1 << 20, '[')), "gzip", Kyo, Kyo, Kyo},
        {gzipped(R"({"error":"x"})").left(12), "gzip", Unsure, Proxy, Kyo},
        {gzipped(R"({"error":"x"})").left(5), "gzip", Unsure, Proxy, Proxy},
        {gzipped("<html>"), "gzip", Proxy, Proxy, Proxy},
        {gzipped("[error] Access denied by policy."), "gzip", Proxy, Proxy, Proxy},
        {gzipped(busy + " and more"), "gzip", Proxy, Proxy, Proxy},
        {gzipped(brokenAtBound), "gzip", Proxy, Proxy, Proxy},
        {gzipped(brokenPastBound), "gzip", Kyo, Kyo, Kyo},
        {gzipped(QByteArray(100000, ' ') + "{}").left(60), "gzip", Unsure, Proxy, Proxy},
        {gzipped(QByteArray(100000, ' ') + "{}"), "gzip", Proxy, Proxy, Proxy},
        // Bytes that do not decode are no JSON.
        {"\x1f\x8b not gzip", "gzip", Proxy, Proxy, Proxy},
        {R"({"error":"x"})", "gzip", Proxy, Proxy, Proxy},
        {gzipped(R"({"error":"x"})").left(14) + "garbage", "gzip", Proxy, Proxy, Proxy},
        // Compressed bytes taken as they are.
        {gzipped(R"({"error":"x"})"), "", Proxy, Proxy, Proxy},
        {gzipped(R"({"error":"x"})"), "br", Proxy, Proxy, Proxy},
    };
    for (const auto &row : rows) {
        const std::string what = row.body.left(80).toHex().toStdString() + " " + row.coding.toStdString();
        EXPECT_EQ(plainAnswerSource(row.body, row.coding, HeldEnd::Open), row.open) << what;
        EXPECT_EQ(plainAnswerSource(row.body, row.coding, HeldEnd::Whole), row.whole) << what;
        EXPECT_EQ(plainAnswerSource(row.body, row.coding, HeldEnd::Cut), row.cut) << what;
        // The same when the body comes a byte at a time, asked after each.
        HeldBody held(row.coding);
        Source before = Unsure;
        for (const char ch : row.body) {
            held.take(QByteArrayView(&ch, 1));
            const Source now = held.source(HeldEnd::Open);
            // Once told, it stays told.
            if (before != Unsure) {
                ASSERT_EQ(now, before) << what;
            }
            before = now;
        }
        EXPECT_EQ(held.source(HeldEnd::Open), row.open) << what << " a byte at a time";
        EXPECT_EQ(held.source(HeldEnd::Whole), row.whole) << what << " a byte at a time";
        EXPECT_EQ(held.source(HeldEnd::Cut), row.cut) << what << " a byte at a time";
    }
}

// The tunnel request kyo-cli sends an HTTP proxy for https, what it says to
// a SOCKS5 proxy, and how it reads either proxy's answers
// (e2e_proxy_ways_test.py runs both ways against stand-in proxies).
#include "http/proxy_connect.h"

#include <gtest/gtest.h>

using namespace kyo::http;

TEST(ProxyConnect, TheTunnelRequest)
{
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("proxy.test"), 3128);
    EXPECT_EQ(connectRequest(QUrl("https://[FD00::2]:24443/v1"), 24443, proxy),
              "CONNECT [fd00::2]:24443 HTTP/1.1\r\nHost: [fd00::2]:24443\r\n\r\n");
    EXPECT_EQ(connectRequest(QUrl("https://Kyo.Test/v1"), 443, proxy),
              "CONNECT kyo.test:443 HTTP/1.1\r\nHost: kyo.test:443\r\n\r\n");
    EXPECT_EQ(connectRequest(QUrl("https://bücher.test/"), 443, proxy),
              "CONNECT xn--bcher-kva.test:443 HTTP/1.1\r\nHost: xn--bcher-kva.test:443\r\n\r\n");
    // Credentials go with the first request, not after a 407.
    proxy.setUser(QStringLiteral("us@er"));
    proxy.setPassword(QStringLiteral("p:ss"));
    EXPECT_EQ(connectRequest(QUrl("https://kyo.test/"), 443, proxy),
              "CONNECT kyo.test:443 HTTP/1.1\r\nHost: kyo.test:443\r\nProxy-Authorization: Basic "
                  + QByteArray("us@er:p:ss").toBase64() + "\r\n\r\n");
}

TEST(ProxyConnect, TheProxysAnswer)
{
    using State = TunnelAnswer::State;
    const struct {
        const char *bytes;
        State state;
        int status;
        const char *reason;
        qsizetype headBytes;
    } rows[] = {
        {"", State::Incomplete, 0, "", 0},
        {"HTTP/1.1 200 Connection established\r\n", State::Incomplete, 200, "Connection established", 0},
        {"HTTP/1.1 200 Connection established\r\n\r\n", State::Open, 200, "Connection established", 39},
        {"HTTP/1.0 200\n\n", State::Open, 200, "", 14},
        {"HTTP/1.1 200 OK\r\nVia: x\r\n\r\n", State::Open, 200, "OK", 27},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n", State::Refused, 407,
         "Proxy Authentication Required", 73},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\nbody", State::Refused, 502, "Bad Gateway", 28},
        // A redirect opens nothing.
        {"HTTP/1.1 302 Found\r\nLocation: https://elsewhere.test/\r\n\r\n", State::Refused, 302, "Found", 57},
        {"HTTP/1.0 300 Multiple Choices\n\n", State::Refused, 300, "Multiple Choices", 31},
        {"HTTP/1.1 399 x\r\n\r\n", State::Refused, 399, "x", 18},
        {"HTTP/1.1 299 x\r\n\r\n", State::Open, 299, "x", 18},
        {"HTTP/1.1 100 Continue\r\n\r\n", State::Refused, 100, "Continue", 25},
        {"SSH-2.0-OpenSSH\r\n\r\n", State::Unreadable, 0, "", 0},
        {"HTTP/1.1 20", State::Incomplete, 0, "", 0},
        {"HTTP/1.1 2x0 OK\r\n", State::Unreadable, 0, "", 0},
    };
    for (const auto &row : rows) {
        const TunnelAnswer answer = readTunnelAnswer(row.bytes, 64);
        EXPECT_EQ(answer.state, row.state) << row.bytes;
        EXPECT_EQ(answer.status, row.status) << row.bytes;
        EXPECT_EQ(answer.reason, row.reason) << row.bytes;
        EXPECT_EQ(answer.headBytes, row.headBytes) << row.bytes;
    }
    // A head that never ends is refused past its bound.
    EXPECT_EQ(readTunnelAnswer("HTTP/1.1 200 OK\r\n" + QByteArray(60, 'x'), 64).state, State::Unreadable);
}

TEST(ProxyConnect, WhoseAnswerToAPlainRequestItIs)
{
    using Source = PlainAnswer;
    const struct {
        int status;
        HeaderFields fields;
        Source source;
    } rows[] = {
        // Kyo's own answers: a success or redirect of any type, an error in
        // JSON, a Bearer challenge (whatever else comes with it).
        {200, {{"Content-Type", "text/html"}}, Source::Target},
        {302, {}, Source::Target},
        {404, {{"Content-Type", "application/json"}}, Source::Target},
        {401, {{"content-type", "Application/JSON; charset=utf-8"}}, Source::Target},
        {500, {{"Content-Type", "application/problem+json"}}, Source::Target},
        {401, {{"Content-Type", "application/json"}, {"WWW-Authenticate", "Bearer"}}, Source::Target},
        {401, {{"WWW-Authenticate", "Bearer realm=\"kyo\""}}, Source::Target},
        {401, {{"WWW-Authenticate", "Basic realm=\"x\""}, {"www-authenticate", "bearer"}}, Source::Target},
        {403, {{"Content-Type", "text/html"}, {"WWW-Authenticate", "Bearer error=\"insufficient_scope\""}},
         Source::Target},
        // Several challenges in one field (RFC 9110): Bearer among them.
        {401, {{"WWW-Authenticate", "Bearer, Basic realm=\"k\""}}, Source::Target},
        {401, {{"WWW-Authenticate", "Basic realm=\"k\", Bearer"}}, Source::Target},
        {401, {{"WWW-Authenticate", "Basic realm=\"a, Bearer b\", charset=\"UTF-8\", Bearer realm=\"kyo\""}},
         Source::Target},
        {401, {{"WWW-Authenticate", "Negotiate abc+/==,bearer error=invalid_token"}}, Source::Target},
        // A proxy asking for credentials, whatever the body.
        {407, {{"Content-Type", "application/json"}}, Source::ProxyLogin},
        {401, {{"Content-Type", "text/html"}, {"WWW-Authenticate", "Basic realm=\"Tinyproxy\""}}, Source::ProxyLogin},
        {401, {{"Content-Type", "application/json"}, {"www-authenticate", "basic realm=\"x\""}}, Source::ProxyLogin},
        // Bearer only inside a quoted string, or as an auth-param's name.
        {401, {{"WWW-Authenticate", "Basic realm=\"Bearer, Bearer\""}}, Source::ProxyLogin},
        {401, {{"WWW-Authenticate", "Basic realm=\"p\", Bearer=1, bearer = \"x\""}}, Source::ProxyLogin},
        {401, {{"WWW-Authenticate", "Digest realm=\"p\", nonce=\"a\\\"b, Bearer\", Basic"}}, Source::ProxyLogin},
        {401, {{"WWW-Authenticate", ""}}, Source::ProxyLogin},
        // squid's mark on its own answers, whatever else they say.
        {403, {{"Content-Type", "text/html"}, {"X-Squid-Error", "ERR_ACCESS_DENIED 0"}}, Source::Proxy},
        {503, {{"Content-Type", "application/json"}, {"x-squid-error", "ERR_CONNECT_FAIL 111"}}, Source::Proxy},
        {401, {{"X-Squid-Error", "ERR_CACHE_ACCESS_DENIED 0"}, {"WWW-Authenticate", "Bearer"}}, Source::Proxy},
        {302, {{"Location", "http://blocked.test/"}, {"X-Squid-Error", "403 Access Denied"}}, Source::Proxy},
        {200, {{"X-Squid-Error", ""}}, Source::Proxy},
        {401, {{"X-Squid-Error", "ERR_CACHE_ACCESS_DENIED 0"}, {"WWW-Authenticate", "Basic realm=\"s\""}},
         Source::ProxyLogin},
        {407, {{"X-Squid-Error", "ERR_CACHE_ACCESS_DENIED 0"}}, Source::ProxyLogin},
        // Any other error: its body tells.
        {401, {{"Content-Type", "text/html"}}, Source::Unsure},
        {401, {}, Source::Unsure},
        {403, {{"Content-Type", "text/html"}, {"X-Squid-Errors", "1"}}, Source::Unsure},
        {403, {{"Content-Type", "text/html"}, {"WWW-Authenticate", "Basic realm=\"x\""}}, Source::Unsure},
        {400, {}, Source::Unsure},
        {503, {{"Content-Type", "text/json-ish"}}, Source::Unsure},
        {504, {{"Content-Type", "text/html"}}, Source::Unsure},
        {502, {{"Content-Type", "application/jsonp"}}, Source::Unsure},
    };
    for (const auto &row : rows) {
        QByteArray what = QByteArray::number(row.status);
        for (const auto &field : row.fields)
            what += " " + field.first + ": " + field.second;
        EXPECT_EQ(plainAnswerSource(row.status, row.fields), row.source) << what.constData();
    }

    // The schemes of a WWW-Authenticate value.
    const struct {
        QByteArray value;
        QList<QByteArray> schemes;
    } challenges[] = {
        {"Bearer", {"Bearer"}},
        {"Bearer, Basic realm=\"k\"", {"Bearer", "Basic"}},
        {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"",
         {"Newauth", "Basic"}},
        {" ,Negotiate  YWJj==, ,NTLM,Basic\trealm = \"x,y\"", {"Negotiate", "NTLM", "Basic"}},
        {"Bearer realm=\"a\\\"b, Basic\"", {"Bearer"}},
        {"realm=\"x\"", {}},
        {"\"Bearer\"", {}},
    };
    for (const auto &row : challenges)
        EXPECT_EQ(challengeSchemes(row.value), row.schemes) << row.value.constData();

    // How far bytes can still be an HTTP/1.x status line.
    for (const char *start : {"", "H", "HTTP/1.", "HTTP/1.1 4", "HTTP/1.0 403", "HTTP/1.1 403 Forbidden\r\n"})
        EXPECT_TRUE(mayBeStatusLine(start)) << start;
    for (const char *start : {"\x05", "h", "HTTP/2 ", "HTTP/1.x", "HTTP/1.1  403", "HTTP/1.1 4o3", "SSH-2.0"})
        EXPECT_FALSE(mayBeStatusLine(start)) << start;
}

TEST(ProxyConnect, WhatIsSaidToASocks5Proxy)
{
    QNetworkProxy proxy(QNetworkProxy::Socks5Proxy, QStringLiteral("proxy.test"), 1080);
    EXPECT_EQ(socksGreeting(proxy), QByteArray("\x05\x01\x00", 3));
    EXPECT_TRUE(socksLogin(proxy).isEmpty());
    proxy.setUser(QStringLiteral("us@er"));
    proxy.setPassword(QStringLiteral("p:ss"));
    EXPECT_EQ(socksGreeting(proxy), QByteArray("\x05\x02\x00\x02", 4));
    EXPECT_EQ(socksLogin(proxy), QByteArray("\x01\x05us@er\x04p:ss", 12));
    proxy.setPassword(QString());
    EXPECT_EQ(socksLogin(proxy), QByteArray("\x01\x05us@er\x00", 8));
    proxy.setPassword(QString(255, QLatin1Char('p')));
    EXPECT_EQ(socksLogin(proxy).size(), 2 + 5 + 1 + 255);
    proxy.setPassword(QString(256, QLatin1Char('p')));
    EXPECT_TRUE(socksLogin(proxy).isEmpty());
    proxy.setPassword(QStringLiteral("pw"));
    proxy.setUser(QString(255, QLatin1Char('u')));
    EXPECT_EQ(socksLogin(proxy).size(), 2 + 255 + 1 + 2);
    proxy.setUser(QString(256, QLatin1Char('u')));
    EXPECT_TRUE(socksLogin(proxy).isEmpty());

    const struct {
        QString host;
        quint16 port;
        QByteArray request;
    } requests[] = {
        {QStringLiteral("127.0.0.1"), 443, QByteArray("\x05\x01\x00\x01\x7f\x00\x00\x01\x01\xbb", 10)},
        {QStringLiteral("fd00::2"), 24443,
         QByteArray("\x05\x01\x00\x04\xfd\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x5f\x7b", 22)},
        {QStringLiteral("kyo.test"), 80, QByteArray("\x05\x01\x00\x03\x08kyo.test\x00\x50", 15)},
        {QStringLiteral("bücher.test"), 1, QByteArray("\x05\x01\x00\x03\x12xn--bcher-kva.test\x00\x01", 25)},
        {QString(63, QLatin1Char('a')) + QLatin1Char('.') + QString(63, QLatin1Char('b')) + QLatin1Char('.')
             + QString(63, QLatin1Char('c')) + QLatin1Char('.') + QString(63, QLatin1Char('d')),
         1, QByteArray("\x05\x01\x00\x03\xff", 5) + QByteArray(63, 'a') + '.' + QByteArray(63, 'b') + '.' + QByteArray(63, 'c') + '.'
                + QByteArray(63, 'd') + QByteArray("\x00\x01", 2)},
        // A name longer than SOCKS5 carries.
        {QString(63, QLatin1Char('a')) + QLatin1Char('.') + QString(63, QLatin1Char('b')) + QLatin1Char('.')
             + QString(63, QLatin1Char('c')) + QLatin1Char('.') + QString(63, QLatin1Char('d')) + QLatin1Char('e'),
         1, QByteArray()},
    };
    for (const auto &row : requests)
        EXPECT_EQ(socksConnectRequest(row.host, row.port).toHex(), row.request.toHex()) << row.host.toStdString();
}

TEST(ProxyConnect, ASocks5ProxysAnswers)
{
    using State = SocksAnswer::State;
    enum class Step { Choice, ChoiceWithLogin, Login, Reply };
    const struct {
        Step step;
        QByteArray bytes;
        State state;
        int code;
        qsizetype bytesTaken;
    } rows[] = {
        {Step::Choice, QByteArray("\x05", 1), State::Incomplete, 0, 0},
        {Step::Choice, QByteArray("\x05\x00", 2), State::Accepted, 0, 2},
        {Step::Choice, QByteArray("\x05\xff", 2), State::Refused, 0xff, 2},
        // A way this side did not offer, or no SOCKS5 at all.
        {Step::Choice, QByteArray("\x05\x02", 2), State::Unreadable, 2, 2},
        {Step::Choice, QByteArray("\x05\x01", 2), State::Unreadable, 1, 2},
        {Step::Choice, QByteArray("\x04\x00", 2), State::Unreadable, 0, 2},
        {Step::Choice, "HTTP/1.1 400 Bad Request\r\n", State::Unreadable, 'T', 2},
        {Step::ChoiceWithLogin, QByteArray("\x05\x02", 2), State::Accepted, 2, 2},
        {Step::ChoiceWithLogin, QByteArray("\x05\x00", 2), State::Accepted, 0, 2},
        {Step::ChoiceWithLogin, QByteArray("\x05\xff", 2), State::Refused, 0xff, 2},
        {Step::Login, QByteArray("\x01", 1), State::Incomplete, 0, 0},
        {Step::Login, QByteArray("\x01\x00", 2), State::Accepted, 0, 2},
        {Step::Login, QByteArray("\x05\x00", 2), State::Accepted, 0, 2},
        {Step::Login, QByteArray("\x01\x01", 2), State::Refused, 1, 2},
        {Step::Login, QByteArray("\x01\xff", 2), State::Refused, 0xff, 2},
        {Step::Reply, QByteArray("\x05", 1), State::Incomplete, 0, 0},
        {Step::Reply, QByteArray("\x05\x00\x00\x01\x7f\x00\x00", 7), State::Incomplete, 0, 0},
        {Step::Reply, QByteArray("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10), State::Accepted, 0, 10},
        {Step::Reply, QByteArray("\x05\x00\x00\x04", 4) + QByteArray(18, '\0'), State::Accepted, 0, 22},
        {Step::Reply, QByteArray("\x05\x00\x00\x04", 4) + QByteArray(17, '\0'), State::Incomplete, 0, 0},
        {Step::Reply, QByteArray("\x05\x00\x00\x03\x03" "abc\x04\x38", 10), State::Accepted, 0, 10},
        {Step::Reply, QByteArray("\x05\x00\x00\x03\x03" "abc\x04", 9), State::Incomplete, 0, 0},
        {Step::Reply, QByteArray("\x05\x00\x00\x02\x00\x00\x00\x00\x00\x00", 10), State::Unreadable, 0, 0},
        {Step::Reply, QByteArray("\x04\x5a", 2), State::Unreadable, 0x5a, 0},
        // A refusal counts as soon as its code came, whatever follows.
        {Step::Reply, QByteArray("\x05\x01", 2), State::Refused, 1, 0},
        {Step::Reply, QByteArray("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), State::Refused, 5, 0},
        {Step::Reply, QByteArray("\x05\x08", 2), State::Refused, 8, 0},
        {Step::Reply, QByteArray("\x05\x09", 2), State::Refused, 9, 0},
    };
    for (const auto &row : rows) {
        SocksAnswer answer;
        switch (row.step) {
        case Step::Choice:
            answer = readSocksChoice(row.bytes, false);
            break;
        case Step::ChoiceWithLogin:
            answer = readSocksChoice(row.bytes, true);
            break;
        case Step::Login:
            answer = readSocksLogin(row.bytes);
            break;
        case Step::Reply:
            answer = readSocksReply(row.bytes);
            break;
        }
        const std::string what = std::to_string(int(row.step)) + ": " + row.bytes.toHex().toStdString();
        EXPECT_EQ(answer.state, row.state) << what;
        EXPECT_EQ(answer.code, row.code) << what;
        if (row.state == State::Accepted) {
            EXPECT_EQ(answer.bytes, row.bytesTaken) << what;
        }
    }
}

TEST(ProxyConnect, EverySocks5ReplyCodeIsNamed)
{
    const QString label = QStringLiteral("The proxy that all_proxy names (socks5h://proxy.test:1080)");
    const char *const meanings[] = {
        "general SOCKS server failure", "connection not allowed by its rules", "network unreachable",
        "host unreachable", "connection refused", "TTL expired", "command not supported",
        "address type not supported", "a code SOCKS5 does not define", "a code SOCKS5 does not define",
    };
    const int codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 255};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(socksRefused(label, QStringLiteral("kyo.test:443"), codes[i]),
                  label + QStringLiteral(" could not open the way to kyo.test:443 (SOCKS5 reply %1: %2).")
                              .arg(codes[i])
                              .arg(QLatin1String(meanings[i])));
    }
}

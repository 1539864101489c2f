// The tunnel request kyo-cli sends an HTTP proxy for https, and how it reads
// the proxy's answer (e2e_proxy_ways_test.py runs the tunnel beside curl).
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

// Speaking to an HTTP proxy: the tunnel request (CONNECT) that carries a
// TLS connection through it, the proxy's answer to it, the credentials sent
// up front, and the texts that blame the proxy when it fails.
#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>

namespace kyo::http {

// url's host as a request line and a Host field name it: encoded, an IPv6
// address in brackets.
QByteArray hostForRequest(const QUrl &url);

// "Proxy-Authorization: Basic ...\r\n" for a proxy with a user, sent with
// the first request so that a proxy that closes after its 407 still lets
// the request through; empty without a user.
QByteArray proxyAuthorizationLine(const QNetworkProxy &proxy);

// The CONNECT request for url's host and port, credentials included.
QByteArray connectRequest(const QUrl &url, int port, const QNetworkProxy &proxy);

struct TunnelAnswer {
    enum class State { Incomplete, Open, Refused, Unreadable };
    State state = State::Incomplete;
    int status = 0;
    QByteArray reason;
    // Bytes of head taken (up to and including the blank line).
    qsizetype headBytes = 0;
};

// The proxy's answer to CONNECT, from the bytes received so far: open for a
// 2xx, refused for another status, unreadable when it is not HTTP or its
// head passes maxHead bytes.
TunnelAnswer readTunnelAnswer(const QByteArray &bytes, qsizetype maxHead);

// The failure texts, each beginning with label (proxyLabel).
// The proxy could not be connected to; why is the socket's own text.
QString proxyUnreachable(const QString &label, const QString &why);
// The proxy answered status (a 407, or a 502 or 504 of its own, for a
// plain request; any status but 2xx for CONNECT) where authority (host:port)
// was asked for.
QString proxyRefused(const QString &label, const QString &authority, int status, const QByteArray &reason,
                     bool sentCredentials);
// The proxy closed the connection before it answered CONNECT.
QString proxyClosedTunnel(const QString &label, const QString &authority);
// The proxy's answer to CONNECT was no HTTP answer.
QString proxyAnswerUnreadable(const QString &label, const QString &authority);

} // namespace kyo::http

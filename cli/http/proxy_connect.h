// Speaking to a proxy: to an HTTP proxy the tunnel request (CONNECT) that
// carries a TLS connection through it, the proxy's answer to it and the
// credentials sent up front; to a SOCKS5 proxy the greeting, the user name
// and password, the request for a connection and the proxy's answers; and
// the texts that blame the proxy when it fails.
#pragma once

#include "http/http_framing.h"

#include <QByteArray>
#include <QList>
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

// Whose an answer to a plain request sent through an HTTP proxy is. Kyo's
// own error answers are JSON, and Kyo asks for its key with a Bearer
// challenge. From the head: a 407, or a 401 that challenges only with
// other schemes (WWW-Authenticate: Basic realm="..."), is the proxy's
// asking for a login; an answer squid marks as its own (X-Squid-Error) is
// the proxy's; a success or redirect, a Bearer challenge (among others, in
// any of the fields) or a JSON Content-Type is the target's; for any other
// error (400 or more) only the body can tell (Unsure: see HeldBody).
enum class PlainAnswer { Target, ProxyLogin, Proxy, Unsure };
PlainAnswer plainAnswerSource(int status, const HeaderFields &fields);
// The authentication schemes of a WWW-Authenticate value, in order: a
// comma-separated list of challenges, each a scheme with a token68 or
// comma-separated auth-params after it (quoted strings may hold commas).
QList<QByteArray> challengeSchemes(const QByteArray &value);

// Whether bytes can still be the start of an HTTP/1.x status line.
bool mayBeStatusLine(const QByteArray &bytes);

// The failure texts, each beginning with label (proxyLabel).
// The proxy could not be connected to; why is the socket's own text.
QString proxyUnreachable(const QString &label, const QString &why);
// The proxy answered status (a 407, or a 502 or 504 of its own, for a
// plain request; any status but 2xx for CONNECT) where authority (host:port)
// was asked for.
QString proxyRefused(const QString &label, const QString &authority, int status, const QByteArray &reason,
                     bool sentCredentials);
// The proxy asked for a user name and password (status: its 407, or its 401
// to a plain request), or did not accept those sent.
QString proxyWantsLogin(const QString &label, int status, const QByteArray &reason, bool sentCredentials);
// An HTTP proxy answered the plain request for authority with an error of
// its own (plainAnswerSource: Proxy), it seems; squidError is the value of
// its X-Squid-Error field, if any.
QString proxyAnsweredItself(const QString &label, const QString &authority, int status, const QByteArray &reason,
                            const QByteArray &squidError);
// An HTTP proxy sent part of the head of an answer to the plain request for
// authority, then what (closed the connection, reset it, nothing more
// within N seconds). Proxies read a head whole before they pass it on, so
// part of one is the proxy's own.
QString proxyHeadBrokeOff(const QString &label, const QString &authority, const QString &what);
// An HTTP proxy closed the connection before it answered the plain request
// for authority, or answered it in something that is not HTTP.
QString proxyClosedUnanswered(const QString &label, const QString &authority);
QString proxyAnswerNotHttp(const QString &label, const QString &authority);
// The proxy closed the connection before it answered CONNECT.
QString proxyClosedTunnel(const QString &label, const QString &authority);
// The proxy's answer to the request for a tunnel was not in its protocol
// ("HTTP" or "SOCKS5").
QString proxyAnswerUnreadable(const QString &label, const QString &authority, const QString &protocol);
// The proxy had not opened the way to authority when the caller stopped
// waiting, after seconds.
QString proxyTimedOut(const QString &label, const QString &authority, int seconds);

// SOCKS5. The greeting offers no sign-in, and a user name and password
// when the proxy has a user.
QByteArray socksGreeting(const QNetworkProxy &proxy);
// The proxy's user name and password as SOCKS5 sends them; empty when one
// of them is longer than the 255 bytes it can carry.
QByteArray socksLogin(const QNetworkProxy &proxy);
// The request for a connection to host and port: an IP address as one,
// anything else as a name for the proxy to look up (encoded; empty when it
// is longer than 255 bytes).
QByteArray socksConnectRequest(const QString &host, quint16 port);

struct SocksAnswer {
    enum class State { Incomplete, Accepted, Refused, Unreadable };
    State state = State::Incomplete;
    // The way of signing in the proxy chose, its verdict on the user name
    // and password, or its reply to the request for a connection.
    int code = 0;
    // Bytes of the answer, once it is whole.
    qsizetype bytes = 0;
};

// The proxy's answers, from the bytes received so far: to the greeting
// (accepted with the way chosen, refused when it takes none of those
// offered), to the user name and password, and to the request for a
// connection (refused with its reply code as soon as that came).
SocksAnswer readSocksChoice(const QByteArray &bytes, bool offeredLogin);
SocksAnswer readSocksLogin(const QByteArray &bytes);
SocksAnswer readSocksReply(const QByteArray &bytes);

// The SOCKS5 proxy took none of the ways of signing in offered
// (offeredLogin: a user name and password were among them).
QString socksSignInRefused(const QString &label, bool offeredLogin);
// It did not accept the user name and password.
QString socksLoginRefused(const QString &label);
// Its user name or password is longer than SOCKS5 can carry.
QString socksLoginTooLong(const QString &label);
// It answered the request for a connection to authority with reply code
// (one other than 0, success).
QString socksRefused(const QString &label, const QString &authority, int code);

} // namespace kyo::http

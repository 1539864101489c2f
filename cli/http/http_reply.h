// One HTTP/1.1 request and its reply, read by kyo-cli itself over a socket
// of the calling thread (plain, or TLS with the system's CA store and the
// host name checked), through the proxy chosen for the URL or none. Each
// request has its own connection, closed once the reply ends, so it is
// written once and never sent again.
//
// The verdict on the reply is this reader's: interim replies (100 Continue,
// 103 Early Hints) are skipped; the body ends only at its Content-Length,
// at its last chunk and the blank line after the trailers, or, with
// neither, at the peer's orderly close (over TLS: at its close_notify,
// whatever follows it; a bare close there may be a cut and is one). A
// reset, a close before that end,
// a conflicting or unreadable length, a transfer coding other than a final
// "chunked", a folded header line or a chunk size that is not plain hex
// makes the reply fail (error() other than NoError), whatever came before.
#pragma once

#include "http/connection_end.h"
#include "http/held_body.h"
#include "http/http_framing.h"

#include <QByteArray>
#include <QList>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPair>
#include <QUrl>

#include <memory>

class QTcpSocket;

namespace kyo {

class HttpReply : public QNetworkReply {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    struct Options {
        // How much of the body is read ahead of the caller (the socket then
        // stops being read); 0 for no bound.
        qint64 readAhead = 0;
        // NoProxy, an HTTP proxy or a SOCKS5 one.
        QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        // How failure texts name the proxy (proxyLabel); made from the
        // proxy's address when empty.
        QString proxyLabel;
        // Set when the proxy asked for cannot be used: the request then
        // fails with this text and is never sent.
        QString proxyFault;
        // Whether a GET follows redirects to the same scheme, host and port.
        bool followSameOrigin = false;
    };

    // Connects and sends from the event loop. headers must hold no line
    // break; Host, Content-Length and Connection are the reader's own.
    HttpReply(const QByteArray &method, const QUrl &url, const Headers &headers, const QByteArray &body,
              const Options &options, QObject *parent = nullptr);
    ~HttpReply() override;

    void abort() override;
    void setReadBufferSize(qint64 size) override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

    // Set (true) on a reply that failed because it broke off: part of the
    // answer had arrived, or over TLS the connection was reset after the
    // request was sent (the peer's kernel throws away a reply it still held
    // queued, behind its session tickets say, when it resets). Such a
    // failure is an answer that broke off even without its status, never a
    // server that did not answer.
    static constexpr QNetworkRequest::Attribute brokeOffAttribute =
        static_cast<QNetworkRequest::Attribute>(QNetworkRequest::User + 1);

    // What a caller that stops waiting after seconds tells the user when
    // the proxy is to blame: the connection to it is not made yet, or the
    // way through it is asked for and not open (this side's own look-up of
    // the target aside). Empty otherwise.
    QString proxyStalled(int seconds) const;
    // Whether any of the reply (from the target, or from an HTTP proxy that
    // a plain request went to whole) has arrived: a caller that stops
    // waiting then knows that something answered.
    bool replyBegan() const;
    // The caller stops waiting after seconds: what came of an answer an HTTP
    // proxy gave a plain request is judged on what it is. A held body
    // (holdsBody) that has not told whose it is is judged by its start
    // (HeldEnd::Cut): the proxy's, as part of a head is, fails the reply
    // (finished, with the proxy's text). Anything else is left for the
    // caller to abort.
    void stopWaiting(int seconds);

    // The longest status line and headers together, and the longest
    // chunk-size line.
    static constexpr qsizetype maxHeadBytes = 65536;
    static constexpr qsizetype maxChunkLine = 4096;
    // The most of a held body (holdsBody) read to tell whose it is; past
    // it, its start decides.
    static constexpr qsizetype maxHeldBody = 65536;

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    enum class Stage { Status, Headers, Body, Done };
    enum class Chunk { Size, Data, DataEnd, Trailer };
    // Where speaking SOCKS5 stands: the answer awaited (Lookup: the
    // target's address, before the request for the way).
    enum class Socks { Off, Choice, Login, Lookup, Reply };

    void start();
    void socketError();
    // Fails the reply when the socket's error is the proxy's; true then.
    bool proxyFailed(int error, const QString &text);
    // Reads the proxy's answer to CONNECT, or its answers in SOCKS5; starts
    // TLS, or sends the request, once the way is open.
    void readTunnel();
    void readSocks();
    // Asks the SOCKS5 proxy for the way to the URL's host, looked up here
    // first when the proxy does not look names up.
    void askSocksWay();
    void sendSocksRequest(const QString &host, quint16 port);
    // Whether the request goes whole to an HTTP proxy (plain HTTP).
    bool plainViaProxy() const;
    // Fails the reply when an HTTP proxy answered a plain request itself
    // (plainAnswerSource); true then. When only the body can tell, the
    // body is held (holdsBody) until what came tells (HeldBody), or nothing
    // more of it is to be looked at: it ended, broke off or filled
    // maxHeldBody, or the caller stopped waiting.
    bool proxyAnswered();
    void failAsProxys();
    // Tells whose a held body is from what came, if it tells yet (end: how
    // much of it there is; with no more to come it must tell): fails the
    // reply when it is the proxy's, or else shows the head and the body to
    // the caller. True when the reply has ended meanwhile.
    bool judgeHeld(http::HeldEnd end);
    // The Content-Encoding of the head, for a held body.
    QByteArray contentCoding() const;
    // Fails the reply when part of an HTTP proxy's head to a plain request
    // came and no more will (what: how it stopped); true then.
    bool proxyHeadBrokeOff(NetworkError code, const QString &what);
    // Sets the status, reason and header fields of the head for the caller.
    void showHead();
    // How much of the body is read ahead of the caller (0: no bound).
    qint64 aheadBound() const;
    // Fails the reply when an HTTP proxy closed before it answered a plain
    // request, or began to answer in something that is not HTTP; true then.
    bool proxyAnswerUnread();
    QString proxyName() const;
    QString targetAuthority() const; // host:port as CONNECT names it
    void readSocket();
    // Parses what has arrived; true when it took something.
    bool parse();
    bool takeHeadLine(QByteArray *line, qsizetype bound, qsizetype *counted);
    bool statusLine(const QByteArray &line);
    bool headerLine(const QByteArray &line);
    void headersEnded();
    bool redirect();
    bool parseChunked();
    bool roomLeft() const;
    void socketClosed();
    void closedEnded();
    void fail(NetworkError code, const QString &text);
    void brokeOff(const QString &text);
    void complete();
    void dropSocket();
    void announce();

    QByteArray method;
    Headers headers;
    QByteArray requestBody;
    QByteArray outgoing; // the whole request, head and body
    Options options;
    int redirects = 0;

    QTcpSocket *socket = nullptr; // a child, dropped once the reply ends
    http::ConnectionEnd connection;
    bool encrypted = false;
    qint64 requestBytes = 0;
    qint64 sent = 0;
    Stage stage = Stage::Status;
    http::BodyEnd framing = http::BodyEnd::UntilClose;
    Chunk chunk = Chunk::Size;
    qint64 left = 0; // of the body, or of the chunk
    int status = 0;
    QByteArray reason;
    qsizetype headBytes = 0;
    qsizetype trailerBytes = 0;
    http::HeaderFields fields;
    qint64 contentLength = -1; // from the head, -1 without one
    // The body of an answer through an HTTP proxy whose source its body
    // tells, kept from the caller (no head, no readyRead) until judged.
    bool holdsBody = false;
    std::unique_ptr<http::HeldBody> held; // while holdsBody
    qsizetype heldLooked = 0;              // of buffer, by held
    QByteArray in;     // bytes from the socket not yet parsed
    QByteArray buffer; // body bytes not yet taken
    qint64 unannounced = 0; // body bytes added since the last readyRead
    bool peerClosed = false;
    bool abrupt = false; // the connection broke rather than closed
    bool closeNotified = false; // the TLS peer sent close_notify
    bool ended = false;
    bool tunnelling = false; // the way through the proxy asked for, not yet open
    Socks socks = Socks::Off;
    QByteArray tunnelIn; // of the proxy's answer
    int lookupId = -1;   // of the target's name for SOCKS5, while it runs
};

} // namespace kyo

#include "http/http_reply.h"

#include "http/host_lookups.h"
#include "http/proxy_connect.h"
#include "http/proxy_rules.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QTcpSocket>

#include <algorithm>

namespace kyo {

namespace {

// Body bytes taken from the socket ahead of the parser, at most.
constexpr qsizetype inputBlock = 65536;
// What a connection that failed while the request was written may still
// hold in the kernel, read at most.
constexpr qint64 drainBytes = qint64(16) << 20;
constexpr int maxRedirects = 50;

bool isTls(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int portOf(const QUrl &url)
{
    return url.port(isTls(url) ? 443 : 80);
}

QNetworkAccessManager::Operation operationOf(const QByteArray &method)
{
    if (method == "GET")
        return QNetworkAccessManager::GetOperation;
    if (method == "POST")
        return QNetworkAccessManager::PostOperation;
    if (method == "PUT")
        return QNetworkAccessManager::PutOperation;
    if (method == "DELETE")
        return QNetworkAccessManager::DeleteOperation;
    if (method == "HEAD")
        return QNetworkAccessManager::HeadOperation;
    return QNetworkAccessManager::CustomOperation;
}

bool ownHeader(const QByteArray &name)
{
    for (const char *own : {"host", "content-length", "connection", "transfer-encoding", "proxy-authorization"}) {
        if (name.compare(own, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool hasBlank(const QByteArray &text)
{
    return text.contains(' ') || text.contains('\t');
}

} // namespace

HttpReply::HttpReply(const QByteArray &method, const QUrl &url, const Headers &headers, const QByteArray &body,
                     const Options &options, QObject *parent)
    : QNetworkReply(parent), method(method), headers(headers), requestBody(body), options(options)
{
    setOperation(operationOf(method));
    setUrl(url);
    QNetworkRequest asked(url);
    for (const auto &header : headers)
        asked.setRawHeader(header.first, header.second);
    if (operation() == QNetworkAccessManager::CustomOperation)
        asked.setAttribute(QNetworkRequest::CustomVerbAttribute, method);
    setRequest(asked);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    // From the loop, so that a connection that fails at once reports it
    // once the caller listens.
    QMetaObject::invokeMethod(this, [this] { start(); }, Qt::QueuedConnection);
}

HttpReply::~HttpReply()
{
    if (lookupId >= 0 || (socket && socket->state() == QAbstractSocket::HostLookupState))
        http::noteLookupLeftRunning();
}

void HttpReply::start()
{
    if (ended)
        return;
    if (!options.proxyFault.isEmpty()) {
        fail(UnknownProxyError, options.proxyFault);
        return;
    }
    const QUrl target = url();
    encrypted = isTls(target);
    const int port = portOf(target);
    const QByteArray host = http::hostForRequest(target);
    const QNetworkProxy &proxy = options.proxy;
    // Plain HTTP goes to an HTTP proxy as a request for the whole URL; TLS
    // goes through it in a tunnel (CONNECT). A SOCKS5 proxy opens the way
    // for either. Every proxy is spoken to by this reader itself.
    const bool viaHttpProxy = !encrypted && proxy.type() == QNetworkProxy::HttpProxy;
    const bool viaTunnel = encrypted && proxy.type() == QNetworkProxy::HttpProxy;
    const bool viaSocks = proxy.type() == QNetworkProxy::Socks5Proxy;
    QByteArray path = target.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    if (target.hasQuery())
        path += '?' + target.query(QUrl::FullyEncoded).toLatin1();
    const QByteArray hostField = host + (port == (encrypted ? 443 : 80) ? QByteArray() : ':' + QByteArray::number(port));
    if (viaHttpProxy)
        path = "http://" + hostField + path;
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: " + hostField + "\r\n";
    for (const auto &header : std::as_const(headers)) {
        if (!ownHeader(header.first))
            request += header.first + ": " + header.second + "\r\n";
    }
    if (viaHttpProxy)
        request += http::proxyAuthorizationLine(proxy);
    if (method != "GET" && method != "HEAD")
        request += "Content-Length: " + QByteArray::number(requestBody.size()) + "\r\n";
    request += "Connection: close\r\n\r\n";
    request += requestBody;
    requestBytes = request.size();
    outgoing = request;

    if (encrypted) {
        auto *tls = new QSslSocket(this);
        socket = tls;
        connect(tls, &QSslSocket::encrypted, this, [this] {
            if (!ended)
                socket->write(outgoing);
        });
        // The peer's close_notify: the TLS layer's word that what came before
        // it is all that was sent. Qt passes it on as an alert before the
        // close it causes is reported.
        connect(tls, &QSslSocket::alertReceived, this,
                [this](QSsl::AlertLevel, QSsl::AlertType type, const QString &) {
                    if (type == QSsl::AlertType::CloseNotify)
                        closeNotified = true;
                });
        // Through a proxy the certificate names the target, not the proxy
        // spoken to.
        if (viaTunnel || viaSocks)
            tls->setPeerVerifyName(target.host());
    } else {
        socket = new QTcpSocket(this);
    }
    connect(socket, &QTcpSocket::connected, this, [this, viaTunnel, viaSocks, target, port] {
        if (ended)
            return;
        if (viaTunnel) {
            tunnelling = true;
            socket->write(http::connectRequest(target, port, options.proxy));
        } else if (viaSocks) {
            tunnelling = true;
            socks = Socks::Choice;
            socket->write(http::socksGreeting(options.proxy));
        } else if (!encrypted) {
            socket->write(outgoing);
        }
    });
    // The socket holds little beyond what the reply reads ahead, so a reply
    // not taken stops the peer through TCP.
    socket->setReadBufferSize(inputBlock);
    socket->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    connect(socket, &QTcpSocket::connected, this, [this] { connection.hold(socket->socketDescriptor()); });
    connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        sent += written;
        Q_EMIT uploadProgress(std::min(sent, requestBytes), requestBytes);
    });
    connect(socket, &QTcpSocket::readyRead, this, [this] { readSocket(); });
    connect(socket, &QTcpSocket::disconnected, this, [this] { socketClosed(); });
    connect(socket, &QTcpSocket::errorOccurred, this, [this] { socketError(); });
    const bool viaProxy = proxy.type() != QNetworkProxy::NoProxy;
    const QString peer = viaProxy ? proxy.hostName() : target.host();
    const quint16 peerPort = static_cast<quint16>(viaProxy ? proxy.port() : port);
    if (encrypted && !viaProxy)
        static_cast<QSslSocket *>(socket)->connectToHostEncrypted(peer, peerPort);
    else
        socket->connectToHost(peer, peerPort);
}

void HttpReply::socketError()
{
    if (ended || !socket)
        return;
    const QString text = socket->errorString();
    if (proxyFailed(socket->error(), text))
        return;
    switch (socket->error()) {
    case QAbstractSocket::RemoteHostClosedError:
        socketClosed();
        return;
    case QAbstractSocket::ConnectionRefusedError:
        fail(ConnectionRefusedError, text);
        return;
    case QAbstractSocket::HostNotFoundError:
        fail(HostNotFoundError, text);
        return;
    case QAbstractSocket::SocketTimeoutError:
        fail(TimeoutError, text);
        return;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        fail(SslHandshakeFailedError, QStringLiteral("SSL handshake failed: %1").arg(text));
        return;
    default:
        break;
    }
    if (!connection.holding()) {
        fail(UnknownNetworkError, text);
        return;
    }
    // A connection that broke (a write that failed on a reset, say): what
    // arrived before still counts, and the break makes a body that runs
    // until the close no answer.
    abrupt = true;
    socketClosed();
}

QString HttpReply::proxyName() const
{
    return options.proxyLabel.isEmpty() ? http::proxyLabel(options.proxy) : options.proxyLabel;
}

QString HttpReply::targetAuthority() const
{
    return QString::fromLatin1(http::hostForRequest(url())) + QLatin1Char(':') + QString::number(portOf(url()));
}

QString HttpReply::proxyStalled(int seconds) const
{
    if (ended || !socket || options.proxy.type() == QNetworkProxy::NoProxy || socks == Socks::Lookup)
        return {};
    if (socket->state() == QAbstractSocket::ConnectedState && !tunnelling)
        return {};
    return http::proxyTimedOut(proxyName(), targetAuthority(), seconds);
}

bool HttpReply::proxyFailed(int error, const QString &text)
{
    // The proxy is the peer this reader connects to: a connection that
    // cannot be made is the proxy's, and so is one that breaks while the
    // way through it is asked for.
    if (options.proxy.type() == QNetworkProxy::NoProxy)
        return false;
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        fail(ProxyConnectionRefusedError, http::proxyUnreachable(proxyName(), text));
        return true;
    case QAbstractSocket::HostNotFoundError:
        fail(ProxyNotFoundError, http::proxyUnreachable(proxyName(), text));
        return true;
    case QAbstractSocket::SocketTimeoutError:
        fail(ProxyTimeoutError, http::proxyUnreachable(proxyName(), text));
        return true;
    case QAbstractSocket::RemoteHostClosedError:
        return false; // what came before the close is read first
    default:
        if (!tunnelling)
            return false;
        fail(ProxyConnectionClosedError, http::proxyClosedTunnel(proxyName(), targetAuthority()));
        return true;
    }
}

void HttpReply::readTunnel()
{
    if (socks != Socks::Off) {
        readSocks();
        return;
    }
    tunnelIn += socket->read(maxHeadBytes + 1 - tunnelIn.size());
    const http::TunnelAnswer answer = http::readTunnelAnswer(tunnelIn, maxHeadBytes);
    switch (answer.state) {
    case http::TunnelAnswer::State::Incomplete:
        if (peerClosed)
            fail(ProxyConnectionClosedError, http::proxyClosedTunnel(proxyName(), targetAuthority()));
        return;
    case http::TunnelAnswer::State::Refused:
        fail(answer.status == 407 ? ProxyAuthenticationRequiredError : UnknownProxyError,
             http::proxyRefused(proxyName(), targetAuthority(), answer.status, answer.reason,
                                !options.proxy.user().isEmpty()));
        return;
    case http::TunnelAnswer::State::Open:
        // Nothing may come from the target before this side's TLS hello.
        if (answer.headBytes == tunnelIn.size() && !peerClosed) {
            tunnelling = false;
            tunnelIn.clear();
            sent = 0;
            static_cast<QSslSocket *>(socket)->startClientEncryption();
            return;
        }
        break;
    case http::TunnelAnswer::State::Unreadable:
        break;
    }
    fail(UnknownProxyError, http::proxyAnswerUnreadable(proxyName(), targetAuthority(), QStringLiteral("HTTP")));
}

void HttpReply::readSocks()
{
    // No answer of SOCKS5 is longer than this.
    constexpr qsizetype longestAnswer = 4 + 1 + 255 + 2;
    tunnelIn += socket->read(longestAnswer + 1 - tunnelIn.size());
    const bool offeredLogin = !options.proxy.user().isEmpty();
    http::SocksAnswer answer;
    switch (socks) {
    case Socks::Choice:
        answer = http::readSocksChoice(tunnelIn, offeredLogin);
        break;
    case Socks::Login:
        answer = http::readSocksLogin(tunnelIn);
        break;
    case Socks::Reply:
    case Socks::Lookup:
        answer = http::readSocksReply(tunnelIn);
        break;
    case Socks::Off:
        return;
    }
    using State = http::SocksAnswer::State;
    // The proxy speaks only when asked: nothing may come while this side
    // looks the target up, nor after an answer before this side's turn.
    if (socks == Socks::Lookup && !tunnelIn.isEmpty())
        answer.state = State::Unreadable;
    if (answer.state == State::Accepted && (answer.bytes != tunnelIn.size() || peerClosed))
        answer.state = State::Unreadable;
    switch (answer.state) {
    case State::Incomplete:
        if (peerClosed)
            fail(ProxyConnectionClosedError, http::proxyClosedTunnel(proxyName(), targetAuthority()));
        return;
    case State::Refused:
        if (socks == Socks::Reply)
            fail(UnknownProxyError, http::socksRefused(proxyName(), targetAuthority(), answer.code));
        else if (socks == Socks::Login)
            fail(ProxyAuthenticationRequiredError, http::socksLoginRefused(proxyName()));
        else
            fail(ProxyAuthenticationRequiredError, http::socksSignInRefused(proxyName(), offeredLogin));
        return;
    case State::Unreadable:
        fail(UnknownProxyError,
             http::proxyAnswerUnreadable(proxyName(), targetAuthority(), QStringLiteral("SOCKS5")));
        return;
    case State::Accepted:
        break;
    }
    tunnelIn.clear();
    if (socks == Socks::Choice && answer.code == 2) {
        const QByteArray login = http::socksLogin(options.proxy);
        if (login.isEmpty()) {
            fail(UnknownProxyError, http::socksLoginTooLong(proxyName()));
            return;
        }
        socks = Socks::Login;
        socket->write(login);
        return;
    }
    if (socks == Socks::Choice || socks == Socks::Login) {
        askSocksWay();
        return;
    }
    // The way is open: what follows is the target's.
    socks = Socks::Off;
    tunnelling = false;
    sent = 0;
    if (encrypted)
        static_cast<QSslSocket *>(socket)->startClientEncryption();
    else
        socket->write(outgoing);
}

void HttpReply::askSocksWay()
{
    const QString host = url().host();
    const quint16 port = static_cast<quint16>(portOf(url()));
    // socks5h: the proxy looks the name up; socks5: this computer does.
    if (QHostAddress().setAddress(host)
        || options.proxy.capabilities().testFlag(QNetworkProxy::HostNameLookupCapability)) {
        sendSocksRequest(host, port);
        return;
    }
    socks = Socks::Lookup;
    lookupId = QHostInfo::lookupHost(host, this, [this, port](const QHostInfo &found) {
        lookupId = -1;
        if (ended || socks != Socks::Lookup)
            return;
        if (found.error() != QHostInfo::NoError || found.addresses().isEmpty()) {
            fail(HostNotFoundError, found.errorString());
            return;
        }
        sendSocksRequest(found.addresses().constFirst().toString(), port);
    });
}

void HttpReply::sendSocksRequest(const QString &host, quint16 port)
{
    const QByteArray request = http::socksConnectRequest(host, port);
    if (request.isEmpty()) {
        fail(UnknownProxyError, QStringLiteral("%1 can't be asked for the way to %2: SOCKS5 carries host names of "
                                               "at most 255 bytes.")
                                    .arg(proxyName(), targetAuthority()));
        return;
    }
    socks = Socks::Reply;
    socket->write(request);
}

bool HttpReply::plainViaProxy() const
{
    return !encrypted && options.proxy.type() == QNetworkProxy::HttpProxy;
}

bool HttpReply::proxyAnswered()
{
    // A plain request goes to the proxy whole, and the proxy may answer it
    // itself: such an answer is never taken for Kyo's.
    if (!plainViaProxy())
        return false;
    switch (http::plainAnswerSource(status, fields)) {
    case http::PlainAnswer::Target:
        return false;
    case http::PlainAnswer::ProxyLogin:
        fail(ProxyAuthenticationRequiredError,
             http::proxyWantsLogin(proxyName(), status, reason, !options.proxy.user().isEmpty()));
        return true;
    case http::PlainAnswer::Proxy:
        failAsProxys();
        return true;
    case http::PlainAnswer::Unsure:
        holdsBody = true;
        held = std::make_unique<http::HeldBody>(contentCoding());
        heldLooked = 0;
        return false;
    }
    return false;
}

void HttpReply::failAsProxys()
{
    // A gateway error is the proxy's word that it could not reach the
    // target; any other is likely a refusal or failure of its own.
    if (status == 502 || status == 504) {
        fail(UnknownProxyError, http::proxyRefused(proxyName(), targetAuthority(), status, reason,
                                                   !options.proxy.user().isEmpty()));
        return;
    }
    QByteArray squidError;
    for (const auto &field : std::as_const(fields)) {
        if (field.first.compare("x-squid-error", Qt::CaseInsensitive) == 0)
            squidError = field.second;
    }
    fail(UnknownProxyError, http::proxyAnsweredItself(proxyName(), targetAuthority(), status, reason, squidError));
}

bool HttpReply::judgeHeld(http::HeldEnd end)
{
    if (!holdsBody)
        return ended;
    // The held body only grows until it is judged: what is new is looked at.
    Q_ASSERT(heldLooked <= buffer.size());
    held->take(QByteArrayView(buffer).sliced(std::min(heldLooked, buffer.size())));
    heldLooked = buffer.size();
    const http::PlainAnswer source = held->source(end);
    if (source == http::PlainAnswer::Unsure)
        return false;
    holdsBody = false;
    held.reset();
    if (source != http::PlainAnswer::Target) {
        failAsProxys();
        return true;
    }
    showHead();
    Q_EMIT metaDataChanged();
    if (!ended)
        announce();
    return ended;
}

QByteArray HttpReply::contentCoding() const
{
    QByteArray coding;
    for (const auto &field : std::as_const(fields)) {
        if (field.first.compare("content-encoding", Qt::CaseInsensitive) == 0)
            coding = coding.isEmpty() ? field.second : coding + ", " + field.second;
    }
    return coding;
}

bool HttpReply::replyBegan() const
{
    return headBytes > 0 || stage != Stage::Status || !in.isEmpty();
}

void HttpReply::stopWaiting(int seconds)
{
    if (ended)
        return;
    if (holdsBody) {
        judgeHeld(http::HeldEnd::Cut);
        return;
    }
    proxyHeadBrokeOff(ProxyTimeoutError, QStringLiteral("nothing more within %1 seconds").arg(seconds));
}

bool HttpReply::proxyHeadBrokeOff(NetworkError code, const QString &what)
{
    // A head under way: its status line came, or part of it (an interim
    // reply that came whole is no head under way).
    const bool underWay = stage == Stage::Headers || (stage == Stage::Status && !in.isEmpty());
    if (!plainViaProxy() || !underWay)
        return false;
    fail(code, http::proxyHeadBrokeOff(proxyName(), targetAuthority(), what));
    return true;
}

bool HttpReply::proxyAnswerUnread()
{
    // Only the proxy speaks first on its connection: nothing at all, or
    // something that is not HTTP, is its doing. (Once the head has begun,
    // an answer that breaks off is an answer.)
    if (!plainViaProxy() || headBytes > 0 || stage != Stage::Status)
        return false;
    if (!in.isEmpty() && http::mayBeStatusLine(in))
        return false;
    if (in.isEmpty() && !peerClosed)
        return false;
    if (in.isEmpty())
        fail(ProxyConnectionClosedError, http::proxyClosedUnanswered(proxyName(), targetAuthority()));
    else
        fail(UnknownProxyError, http::proxyAnswerNotHttp(proxyName(), targetAuthority()));
    return true;
}

qint64 HttpReply::aheadBound() const
{
    return holdsBody ? maxHeldBody : options.readAhead;
}

bool HttpReply::roomLeft() const
{
    return aheadBound() <= 0 || buffer.size() < aheadBound();
}

void HttpReply::readSocket()
{
    if (ended)
        return;
    if (tunnelling) {
        readTunnel();
        return;
    }
    for (;;) {
        if (proxyAnswerUnread())
            return;
        const bool took = parse();
        if (ended)
            return;
        bool pulled = false;
        const bool head = stage == Stage::Status || stage == Stage::Headers;
        const qsizetype bound = head ? maxHeadBytes + 1 : (roomLeft() ? inputBlock : 0);
        if (socket && in.size() < bound && socket->bytesAvailable() > 0) {
            in += socket->read(bound - in.size());
            pulled = true;
        }
        if (!took && !pulled)
            break;
    }
    // A held body is judged as soon as what came tells whose it is, or by
    // its start once it fills its bound (the rest is then read on for the
    // caller, within the caller's bound).
    if (holdsBody) {
        const bool full = !roomLeft();
        if (judgeHeld(full ? http::HeldEnd::Cut : http::HeldEnd::Open))
            return;
        if (full) {
            QMetaObject::invokeMethod(this, [this] { readSocket(); }, Qt::QueuedConnection);
            return;
        }
    }
    announce();
    // Once the close is known, the reply ends with what could be read: only
    // bytes that wait for the caller to take the read-ahead are still to
    // come (a piece of a line left over will never be whole).
    const bool waiting = stage == Stage::Body && !roomLeft()
        && (!in.isEmpty() || (socket && socket->bytesAvailable() > 0));
    if (!ended && peerClosed && !waiting)
        closedEnded();
}

bool HttpReply::parse()
{
    bool took = false;
    while (!ended) {
        if (stage == Stage::Status || stage == Stage::Headers) {
            QByteArray line;
            if (!takeHeadLine(&line, maxHeadBytes, &headBytes))
                return took;
            took = true;
            if (stage == Stage::Status ? !statusLine(line) : !headerLine(line))
                return true;
            continue;
        }
        if (stage != Stage::Body)
            return took;
        if (framing == http::BodyEnd::Chunked) {
            if (!parseChunked())
                return took;
            took = true;
            continue;
        }
        qint64 count = in.size();
        if (aheadBound() > 0)
            count = std::min(count, aheadBound() - buffer.size());
        if (framing == http::BodyEnd::Length)
            count = std::min(count, left);
        if (count <= 0)
            return took;
        if (buffer.isEmpty() && count == in.size())
            buffer.swap(in);
        else {
            buffer.append(in.constData(), count);
            in.remove(0, count);
        }
        unannounced += count;
        took = true;
        if (framing == http::BodyEnd::Length) {
            left -= count;
            if (left == 0)
                complete();
        }
    }
    return took;
}

bool HttpReply::takeHeadLine(QByteArray *line, qsizetype bound, qsizetype *counted)
{
    const qsizetype end = in.indexOf('\n');
    if (end < 0 ? *counted + in.size() > bound : *counted + end + 1 > bound) {
        fail(ProtocolFailure, QStringLiteral("The reply's head is longer than %1 bytes").arg(bound));
        return false;
    }
    if (end < 0)
        return false;
    *line = in.left(end);
    in.remove(0, end + 1);
    *counted += end + 1;
    if (line->endsWith('\r'))
        line->chop(1);
    return true;
}

bool HttpReply::statusLine(const QByteArray &line)
{
    status = http::statusCode(line);
    if (status == 0) {
        fail(ProtocolFailure, QStringLiteral("The reply is not HTTP"));
        return false;
    }
    reason = line.mid(13);
    fields.clear();
    stage = Stage::Headers;
    return true;
}

bool HttpReply::headerLine(const QByteArray &line)
{
    if (!line.isEmpty()) {
        if (line.startsWith(' ') || line.startsWith('\t')) {
            fail(ProtocolFailure, QStringLiteral("The reply holds a folded header line"));
            return false;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || hasBlank(line.left(colon))) {
            fail(ProtocolFailure, QStringLiteral("The reply holds a header line without a name"));
            return false;
        }
        fields.append({line.left(colon), line.mid(colon + 1).trimmed()});
        return true;
    }
    // An interim reply (100 Continue, 103 Early Hints) is no answer: the
    // final one follows.
    if (status >= 100 && status <= 199 && status != 101) {
        stage = Stage::Status;
        return true;
    }
    headersEnded();
    return !ended && stage == Stage::Body;
}

void HttpReply::headersEnded()
{
    if (proxyAnswered() || redirect())
        return;
    const http::Framing found = http::replyFraming(status, fields);
    if (!found.fault.isEmpty()) {
        if (!holdsBody)
            showHead();
        fail(ProtocolFailure, QStringLiteral("The reply's end is unclear: %1").arg(found.fault));
        return;
    }
    framing = found.end;
    left = found.length;
    contentLength = found.length;
    stage = Stage::Body;
    if (!holdsBody) {
        showHead();
        Q_EMIT metaDataChanged();
    }
    if (!ended && framing == http::BodyEnd::None)
        complete();
}

void HttpReply::showHead()
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
    for (const auto &field : std::as_const(fields)) {
        if (field.first.compare("content-type", Qt::CaseInsensitive) == 0)
            setHeader(QNetworkRequest::ContentTypeHeader, QString::fromLatin1(field.second));
        const QByteArray known = rawHeader(field.first);
        setRawHeader(field.first, known.isEmpty() ? field.second : known + ", " + field.second);
    }
    if (contentLength >= 0)
        setHeader(QNetworkRequest::ContentLengthHeader, contentLength);
}

bool HttpReply::redirect()
{
    if (!options.followSameOrigin || method != "GET"
        || !(status == 301 || status == 302 || status == 303 || status == 307 || status == 308))
        return false;
    QByteArray location;
    for (const auto &field : std::as_const(fields)) {
        if (field.first.compare("location", Qt::CaseInsensitive) == 0)
            location = field.second;
    }
    const QUrl from = url();
    const QUrl to = from.resolved(QUrl::fromEncoded(location, QUrl::StrictMode));
    if (location.isEmpty() || !to.isValid() || to.scheme().compare(from.scheme(), Qt::CaseInsensitive) != 0
        || to.host().compare(from.host(), Qt::CaseInsensitive) != 0 || portOf(to) != portOf(from))
        return false;
    if (++redirects > maxRedirects) {
        fail(TooManyRedirectsError, QStringLiteral("Too many redirects"));
        return true;
    }
    dropSocket();
    stage = Stage::Status;
    framing = http::BodyEnd::UntilClose;
    chunk = Chunk::Size;
    left = 0;
    status = 0;
    reason.clear();
    headBytes = 0;
    trailerBytes = 0;
    fields.clear();
    contentLength = -1;
    holdsBody = false;
    held.reset();
    in.clear();
    buffer.clear();
    peerClosed = false;
    abrupt = false;
    closeNotified = false;
    tunnelling = false;
    socks = Socks::Off;
    tunnelIn.clear();
    sent = 0;
    setUrl(to);
    Q_EMIT redirected(to);
    QMetaObject::invokeMethod(this, [this] { start(); }, Qt::QueuedConnection);
    return true;
}

bool HttpReply::parseChunked()
{
    if (chunk == Chunk::Data) {
        qint64 count = std::min<qint64>(in.size(), left);
        if (aheadBound() > 0)
            count = std::min(count, aheadBound() - buffer.size());
        if (count <= 0)
            return false;
        buffer.append(in.constData(), count);
        in.remove(0, count);
        unannounced += count;
        left -= count;
        if (left == 0)
            chunk = Chunk::DataEnd;
        return true;
    }
    QByteArray line;
    if (chunk == Chunk::Trailer) {
        if (!takeHeadLine(&line, maxHeadBytes, &trailerBytes))
            return false;
        if (line.isEmpty())
            complete();
        return true;
    }
    qsizetype lineBytes = 0;
    if (!takeHeadLine(&line, maxChunkLine, &lineBytes))
        return false;
    if (chunk == Chunk::DataEnd) {
        if (!line.isEmpty()) {
            fail(ProtocolFailure, QStringLiteral("The reply holds a chunk longer than its size"));
            return false;
        }
        chunk = Chunk::Size;
        return true;
    }
    left = http::chunkSize(line);
    if (left < 0) {
        fail(ProtocolFailure, QStringLiteral("The reply holds an unreadable chunk size"));
        return false;
    }
    chunk = left == 0 ? Chunk::Trailer : Chunk::Data;
    return true;
}

void HttpReply::abort()
{
    if (ended)
        return;
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

void HttpReply::setReadBufferSize(qint64 size)
{
    options.readAhead = size;
    QNetworkReply::setReadBufferSize(size);
    QMetaObject::invokeMethod(this, [this] { readSocket(); }, Qt::QueuedConnection);
}

qint64 HttpReply::bytesAvailable() const
{
    return (holdsBody ? 0 : buffer.size()) + QNetworkReply::bytesAvailable();
}

qint64 HttpReply::readData(char *data, qint64 maxSize)
{
    const qint64 count = holdsBody ? 0 : std::min<qint64>(maxSize, buffer.size());
    if (count <= 0)
        return ended || stage == Stage::Done ? -1 : 0;
    std::copy_n(buffer.constData(), count, data);
    buffer.remove(0, count);
    // Room again: what waits is read on, from the loop.
    if (!ended && options.readAhead > 0 && buffer.size() + count >= options.readAhead
        && buffer.size() < options.readAhead)
        QMetaObject::invokeMethod(this, [this] { readSocket(); }, Qt::QueuedConnection);
    return count;
}

void HttpReply::announce()
{
    if (unannounced <= 0 || holdsBody)
        return;
    unannounced = 0;
    Q_EMIT readyRead();
}

void HttpReply::socketClosed()
{
    if (ended || peerClosed || !socket)
        return;
    peerClosed = true;
    if (tunnelling) {
        readTunnel();
        return;
    }
    // What arrived before the close comes first: what the socket holds,
    // then what the kernel still holds (a write that failed leaves the
    // peer's early answer there).
    in += socket->readAll();
    if (!encrypted)
        connection.drain(&in, drainBytes);
    readSocket();
}

void HttpReply::closedEnded()
{
    const bool reset = abrupt || connection.endedAbruptly();
    if (stage == Stage::Body && framing == http::BodyEnd::UntilClose) {
        // Over TLS only close_notify ends such a body: a bare close of the
        // connection may be anyone's cut, and whatever follows a
        // close_notify (a reset, say) comes after the whole body.
        if (encrypted ? closeNotified : !reset) {
            complete();
            return;
        }
        if (encrypted) {
            brokeOff(QStringLiteral("the TLS connection ended without the close_notify that marks the end of a "
                                    "reply without a length"));
            return;
        }
    }
    if (stage == Stage::Body) {
        brokeOff(reset ? QStringLiteral("the connection was reset before the reply ended")
                       : QStringLiteral("the connection closed before the reply ended"));
        return;
    }
    // No head yet: from a proxy, no answer of Kyo's, and neither is part of
    // one (a proxy passes a head on whole). Otherwise part of one is an
    // answer that broke off.
    if (proxyAnswerUnread()
        || proxyHeadBrokeOff(ProxyConnectionClosedError, reset ? QStringLiteral("reset the connection")
                                                                : QStringLiteral("closed the connection")))
        return;
    if (headBytes > 0 || !in.isEmpty()) {
        brokeOff(reset ? QStringLiteral("the connection was reset before the reply's head ended")
                       : QStringLiteral("the connection closed before the reply's head ended"));
        return;
    }
    // Over TLS a reset after the request may have thrown away a reply the
    // server had written: its kernel can hold one back until this side
    // acknowledges the session tickets sent after the handshake, and a
    // reset discards it there.
    if (encrypted && reset && sent >= requestBytes) {
        brokeOff(QStringLiteral("the connection was reset after the request was sent, before any of the reply "
                                "arrived"));
        return;
    }
    fail(RemoteHostClosedError,
         reset ? QStringLiteral("Connection reset before an answer came") : QStringLiteral("Connection closed"));
}

void HttpReply::dropSocket()
{
    connection.release();
    // A look-up still running (the socket's own, of the peer's name, or this
    // reader's, of the target's for SOCKS5) is left to end by itself.
    if (lookupId >= 0) {
        QHostInfo::abortHostLookup(lookupId);
        lookupId = -1;
        http::noteLookupLeftRunning();
    }
    if (!socket)
        return;
    if (socket->state() == QAbstractSocket::HostLookupState)
        http::noteLookupLeftRunning();
    disconnect(socket, nullptr, this, nullptr);
    socket->abort();
    socket->deleteLater();
    socket = nullptr;
}

void HttpReply::fail(NetworkError code, const QString &text)
{
    if (ended)
        return;
    // A held body that fails is judged on what came first: the proxy's is
    // named as such. (Nothing is judged when the caller stops.)
    if (holdsBody && code != OperationCanceledError && judgeHeld(http::HeldEnd::Cut))
        return;
    holdsBody = false;
    held.reset();
    ended = true;
    dropSocket();
    setError(code, text);
    setFinished(true);
    Q_EMIT errorOccurred(code);
    Q_EMIT finished();
}

void HttpReply::brokeOff(const QString &text)
{
    if (ended || judgeHeld(http::HeldEnd::Cut))
        return;
    setAttribute(brokeOffAttribute, true);
    fail(RemoteHostClosedError, text);
}

void HttpReply::complete()
{
    if (ended || judgeHeld(http::HeldEnd::Whole))
        return;
    announce();
    ended = true;
    stage = Stage::Done;
    dropSocket();
    setFinished(true);
    Q_EMIT finished();
}

} // namespace kyo

/*
 * Builds an HTTP/1.1 POST by hand, writes it once over its own QTcpSocket after the connection is
 * made, and reads the reply incrementally, showing it to callers as a QNetworkReply. readSocket
 * drives a state machine through the status line, the headers (dropping interim 1xx replies other
 * than 101) and the body. It runs when the socket has bytes, when the caller frees read-ahead
 * room, and when the peer closes. Body bytes gather in `buffer`, at most `readAhead` of them when
 * that is positive, and readData hands them out. Whichever of fail and complete runs first ends
 * the reply, through the `ended` flag; later calls do nothing.
 */
#include "mcp/listener_reply.h"

#include <QNetworkProxy>
#include <QNetworkRequest>

#include <algorithm>

namespace KyoCliMcp {

namespace {

// A reply's status line and headers together, at most.
constexpr qsizetype maxHeadBytes = 65536;
// A chunk-size line (with extensions), at most.
constexpr qsizetype maxChunkLine = 4096;

// Header names and the Transfer-Encoding value are compared through this, so "Content-Length" and
// " content-length" match alike.
QByteArray lowered(const QByteArray &bytes)
{
    return bytes.trimmed().toLower();
}

} // namespace

ListenerReply::ListenerReply(const QUrl &url, const Headers &headers, const QByteArray &body,
                             qint64 readBufferBytes, QObject *parent)
    : QNetworkReply(parent), readAhead(readBufferBytes)
{
    setOperation(QNetworkAccessManager::PostOperation);
    setUrl(url);
    // The request as Qt describes it, so request() on this reply reports the URL and headers; the
    // bytes actually sent are built separately below.
    QNetworkRequest asked(url);
    for (const auto &header : headers)
        asked.setRawHeader(header.first, header.second);
    setRequest(asked);
    // Opened unbuffered so each read reaches readData, which serves body bytes straight from
    // `buffer`.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);

    QByteArray target = url.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty())
        target = "/";
    if (url.hasQuery())
        target += '?' + url.query(QUrl::FullyEncoded).toLatin1();
    const int port = url.port(80);
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 host such as ::1 must be bracketed in the Host line: "[::1]".
    if (host.contains(':'))
        host = '[' + host + ']'; // an IPv6 address
    request = "POST " + target + " HTTP/1.1\r\nHost: " + host
        + (port == 80 ? QByteArray() : ':' + QByteArray::number(port)) + "\r\n";
    for (const auto &header : headers)
        request += header.first + ": " + header.second + "\r\n";
    // Connection: close makes the listener end the connection after its answer, so each reply has
    // a connection of its own and a close-framed body can end.
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    request += body;
    // Kept apart because `request` is emptied when it is written, yet upload progress still needs
    // the total.
    requestBytes = request.size();

    // The socket holds little beyond what the reply reads ahead, so a
    // reply not taken stops the listener through TCP.
    socket.setReadBufferSize(65536);
    socket.setProxy(QNetworkProxy::NoProxy);
    connect(&socket, &QTcpSocket::connected, this, [this] {
        // std::exchange empties `request`, so a second connected signal writes nothing.
        if (!ended)
            socket.write(std::exchange(request, QByteArray()));
    });
    connect(&socket, &QTcpSocket::bytesWritten, this, [this](qint64 written) {
        // Bytes written to a connection to the listener: the request got
        // through to it.
        sent += written;
        Q_EMIT uploadProgress(sent, requestBytes);
    });
    connect(&socket, &QTcpSocket::readyRead, this, [this] { readSocket(); });
    connect(&socket, &QTcpSocket::disconnected, this, [this] { socketClosed(); });
    connect(&socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // After the reply has ended, late socket errors are ignored.
        if (ended)
            return;
        switch (error) {
        case QAbstractSocket::RemoteHostClosedError:
            // A close by the peer goes the same way as disconnected, so bytes that arrived before
            // it are still read first.
            socketClosed();
            return;
        case QAbstractSocket::ConnectionRefusedError:
            fail(ConnectionRefusedError, socket.errorString());
            return;
        case QAbstractSocket::HostNotFoundError:
            fail(HostNotFoundError, socket.errorString());
            return;
        default:
            fail(UnknownNetworkError, socket.errorString());
            return;
        }
    });
    // From the loop, so that a connection that fails at once (no socket
    // left) reports it once the caller listens.
    QMetaObject::invokeMethod(
        this,
        [this, host = url.host(), port] {
            // The reply may already have been aborted or failed before this queued call runs.
            if (!ended)
                socket.connectToHost(host, static_cast<quint16>(port));
        },
        Qt::QueuedConnection);
}

// A reply already ended stays as it is; otherwise it ends with OperationCanceledError, emitting
// errorOccurred and finished.
void ListenerReply::abort()
{
    if (ended)
        return;
    socket.abort();
    fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

// A larger read-ahead may let bytes waiting in the socket in, so the socket is read again from the
// event loop.
void ListenerReply::setReadBufferSize(qint64 size)
{
    readAhead = size;
    QNetworkReply::setReadBufferSize(size);
    QMetaObject::invokeMethod(this, [this] { readSocket(); }, Qt::QueuedConnection);
}

qint64 ListenerReply::bytesAvailable() const
{
    // Body bytes held here plus whatever QNetworkReply itself still holds.
    return buffer.size() + QNetworkReply::bytesAvailable();
}

qint64 ListenerReply::readData(char *data, qint64 maxSize)
{
    const qint64 count = std::min<qint64>(maxSize, buffer.size());
    // Nothing to give: -1 marks the end once the reply has ended or its body is complete, 0 means
    // more may come.
    if (count <= 0)
        return ended || stage == Stage::Done ? -1 : 0;
    std::copy_n(buffer.constData(), count, data);
    // The re-read is queued only when this read took the buffer from full to having room, e.g.
    // readAhead 65536, buffer 65536, count 1000 leaves 64536.
    buffer.remove(0, count);
    // Room again: what waits in the socket is read on, from the loop.
    if (!ended && readAhead > 0 && buffer.size() + count >= readAhead && buffer.size() < readAhead)
        QMetaObject::invokeMethod(this, [this] { readSocket(); }, Qt::QueuedConnection);
    return count;
}

bool ListenerReply::takeLine(QByteArray *line)
{
    // With no whole line yet, the head fails once what is already read plus what waits would pass
    // the limit, so a line without a newline cannot grow without bound.
    if (!socket.canReadLine()) {
        if (headBytes + socket.bytesAvailable() > maxHeadBytes)
            fail(ProtocolFailure, QStringLiteral("Kyo's reply headers are longer than %1 bytes").arg(maxHeadBytes));
        return false;
    }
    *line = socket.readLine(maxHeadBytes + 2);
    // Line endings count towards the head limit too.
    headBytes += line->size();
    if (headBytes > maxHeadBytes) {
        fail(ProtocolFailure, QStringLiteral("Kyo's reply headers are longer than %1 bytes").arg(maxHeadBytes));
        return false;
    }
    while (line->endsWith('\n') || line->endsWith('\r'))
        line->chop(1);
    return true;
}

void ListenerReply::readSocket()
{
    while (!ended && (stage == Stage::Status || stage == Stage::Headers)) {
        QByteArray line;
        if (!takeLine(&line))
            break;
        // False means the reply has ended with a failure, so reading stops here.
        if (stage == Stage::Status ? !statusLine(line) : !headerLine(line))
            return;
    }
    if (!ended && stage == Stage::Body)
        readBody();
    // Once the close is known, the reply ends with what could be read: only
    // bytes that wait for the caller to take the read-ahead are still to
    // come (a piece of a line left over will never be whole).
    const bool readAheadFull = stage == Stage::Body && readAhead > 0 && buffer.size() >= readAhead;
    // With the read-ahead full and bytes still in the socket, the end waits until the caller has
    // taken some and those bytes are read.
    if (!ended && peerClosed && !(readAheadFull && socket.bytesAvailable() > 0))
        closedEnded();
}

// Example: "HTTP/1.1 200 OK" splits into parts[1] "200", so the code is 200; the reason starts
// after the first space found from byte 9, giving "OK".
bool ListenerReply::statusLine(const QByteArray &line)
{
    // HTTP/1.x NNN reason
    const QList<QByteArray> parts = line.split(' ');
    bool number = false;
    const int code = parts.size() >= 2 ? parts.at(1).toInt(&number) : 0;
    if (!line.startsWith("HTTP/1.") || !number || code < 100 || code > 999) {
        fail(ProtocolFailure, QStringLiteral("Kyo's reply is not HTTP"));
        return false;
    }
    status = code;
    reason = line.mid(line.indexOf(' ', 9) + 1);
    // Headers of an interim reply read earlier are dropped here with it.
    fields.clear();
    stage = Stage::Headers;
    return true;
}

bool ListenerReply::headerLine(const QByteArray &line)
{
    if (!line.isEmpty()) {
        const qsizetype colon = line.indexOf(':');
        // A missing colon or one at the start (an empty name) is not a header.
        if (colon <= 0) {
            fail(ProtocolFailure, QStringLiteral("Kyo's reply holds a header line without a name"));
            return false;
        }
        fields.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
        return true;
    }
    // An interim reply (100 Continue, 103 Early Hints) is no answer: the
    // final one follows.
    if (status >= 100 && status <= 199 && status != 101) {
        stage = Stage::Status;
        return true;
    }
    headersEnded();
    return !ended;
}

// Repeated headers are joined with ", " into one raw header; the last Content-Length wins, and
// chunked coding takes precedence over any Content-Length.
void ListenerReply::headersEnded()
{
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, QString::fromLatin1(reason));
    QByteArray length;
    bool chunked = false;
    for (const auto &field : std::as_const(fields)) {
        const QByteArray name = lowered(field.first);
        if (name == "content-length")
            length = field.second;
        else if (name == "transfer-encoding" && lowered(field.second).contains("chunked"))
            chunked = true;
        else if (name == "content-type")
            setHeader(QNetworkRequest::ContentTypeHeader, QString::fromLatin1(field.second));
        const QByteArray known = rawHeader(field.first);
        setRawHeader(field.first, known.isEmpty() ? field.second : known + ", " + field.second);
    }
    // 204, 304 and 1xx replies carry no body whatever their headers say.
    if (status == 204 || status == 304 || (status >= 100 && status <= 199)) {
        framing = Framing::None;
    } else if (chunked) {
        framing = Framing::Chunked;
    } else if (!length.isNull()) {
        bool number = false;
        left = length.trimmed().toLongLong(&number);
        if (!number || left < 0) {
            fail(ProtocolFailure, QStringLiteral("Kyo's reply has an unreadable Content-Length"));
            return;
        }
        setHeader(QNetworkRequest::ContentLengthHeader, left);
        // A Content-Length of 0 completes the reply at once, like a bodyless status.
        framing = left > 0 ? Framing::Length : Framing::None;
    } else {
        framing = Framing::UntilClose;
    }
    stage = Stage::Body;
    Q_EMIT metaDataChanged();
    if (!ended && framing == Framing::None)
        complete();
}

// Without a read-ahead limit, everything waiting is taken; with Length framing, the read never
// goes past the body, e.g. readAhead 65536, buffer 60000, left 10000 gives room 5536.
void ListenerReply::readBody()
{
    const qint64 before = buffer.size();
    if (framing == Framing::Chunked) {
        readChunked();
    } else {
        qint64 room = readAhead > 0 ? readAhead - buffer.size() : socket.bytesAvailable();
        if (framing == Framing::Length)
            room = std::min(room, left);
        if (room > 0 && socket.bytesAvailable() > 0) {
            const QByteArray bytes = socket.read(room);
            buffer += bytes;
            if (framing == Framing::Length)
                left -= bytes.size();
        }
    }
    // readyRead is emitted only when this call added body bytes.
    if (buffer.size() > before)
        Q_EMIT readyRead();
    if (!ended && framing == Framing::Length && left == 0)
        complete();
}

// Walks each chunk as a size line, its data, the empty line after the data, and after a zero size
// the trailer lines up to an empty one.
void ListenerReply::readChunked()
{
    while (!ended && stage == Stage::Body) {
        if (chunk == Chunk::Data) {
            // Without a read-ahead limit, the room is the rest of the chunk.
            const qint64 room = readAhead > 0 ? readAhead - buffer.size() : left;
            if (room <= 0 || socket.bytesAvailable() == 0)
                return;
            const QByteArray bytes = socket.read(std::min(room, left));
            buffer += bytes;
            left -= bytes.size();
            if (left == 0)
                chunk = Chunk::DataEnd;
            continue;
        }
        if (!socket.canReadLine()) {
            // A line longer than the limit that has not ended yet can never be taken, so it fails
            // now.
            if (socket.bytesAvailable() > maxChunkLine)
                fail(ProtocolFailure, QStringLiteral("Kyo's reply holds an unreadable chunk"));
            return;
        }
        // (Qt reads one byte less than the size it is given.)
        QByteArray line = socket.readLine(maxChunkLine + 1);
        if (!line.endsWith('\n')) {
            fail(ProtocolFailure, QStringLiteral("Kyo's reply holds an unreadable chunk"));
            return;
        }
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        switch (chunk) {
        case Chunk::Size: {
            bool number = false;
            const qsizetype extension = line.indexOf(';');
            // The size is hex and any extension after ';' is dropped, e.g. "1a;x=y" gives 26.
            left = (extension < 0 ? line : line.left(extension)).trimmed().toLongLong(&number, 16);
            if (!number || left < 0) {
                fail(ProtocolFailure, QStringLiteral("Kyo's reply holds an unreadable chunk"));
                return;
            }
            // A zero size is the last chunk; the trailer follows.
            chunk = left == 0 ? Chunk::Trailer : Chunk::Data;
            break;
        }
        case Chunk::DataEnd:
            if (!line.isEmpty()) {
                fail(ProtocolFailure, QStringLiteral("Kyo's reply holds an unreadable chunk"));
                return;
            }
            chunk = Chunk::Size;
            break;
        case Chunk::Trailer:
            if (line.isEmpty()) {
                complete();
                return;
            }
            // Trailer fields are read and dropped.
            break;
        case Chunk::Data:
            break;
        }
    }
}

void ListenerReply::socketClosed()
{
    // The disconnected signal and a RemoteHostClosedError can both report one close; only the
    // first is handled.
    if (ended || peerClosed)
        return;
    peerClosed = true;
    readSocket(); // what arrived before the close comes first
}

void ListenerReply::closedEnded()
{
    // A body that runs until the connection closes ends with the close;
    // anything else closed before its end broke off.
    if (stage == Stage::Body && framing == Framing::UntilClose)
        complete();
    else
        fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
}

void ListenerReply::fail(NetworkError code, const QString &text)
{
    if (ended)
        return;
    // Setting `ended` first keeps signals emitted below from starting a second ending.
    ended = true;
    socket.abort();
    setError(code, text);
    setFinished(true);
    Q_EMIT errorOccurred(code);
    Q_EMIT finished();
}

void ListenerReply::complete()
{
    if (ended)
        return;
    // The socket is aborted once the body is whole, as nothing more is read from it.
    ended = true;
    stage = Stage::Done;
    socket.abort();
    setFinished(true);
    Q_EMIT finished();
}

} // namespace KyoCliMcp

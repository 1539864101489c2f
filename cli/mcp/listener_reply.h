// A POST to a plain-HTTP MCP endpoint (the Kyo app's local listener) and its
// reply, spoken over a socket of the bridge's own thread. It reads what Qt's
// HTTP client cannot: interim replies (100 Continue, 103 Early Hints) are
// skipped and the final response is the answer. Each request has its
// connection, closed once the reply ends, so the request is written once and
// never sent again; and it needs no thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QTcpSocket>
#include <QUrl>

namespace KyoCliMcp {

class ListenerReply : public QNetworkReply {
public:
    using Headers = QList<QPair<QByteArray, QByteArray>>;

    // Connects and sends at once. readBufferBytes: how much of the body is
    // read ahead of the caller (the socket then stops being read).
    ListenerReply(const QUrl &url, const Headers &headers, const QByteArray &body, qint64 readBufferBytes,
                  QObject *parent = nullptr);

    void abort() override;
    void setReadBufferSize(qint64 size) override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    enum class Stage { Status, Headers, Body, Done };
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    void readSocket();
    // Takes one line of the head (status or header); false when none is whole yet.
    bool takeLine(QByteArray *line);
    bool statusLine(const QByteArray &line);
    bool headerLine(const QByteArray &line);
    void headersEnded();
    // Body bytes from the socket, as far as the read-ahead allows.
    void readBody();
    void readChunked();
    void socketClosed();
    void closedEnded();
    void fail(NetworkError code, const QString &text);
    void complete();

    QTcpSocket socket;
    QByteArray request;
    qint64 requestBytes = 0;
    qint64 sent = 0;
    qint64 readAhead;
    Stage stage = Stage::Status;
    Framing framing = Framing::None;
    Chunk chunk = Chunk::Size;
    qint64 left = 0; // of the body, or of the chunk
    int status = 0;
    QByteArray reason;
    qsizetype headBytes = 0;
    QList<QPair<QByteArray, QByteArray>> fields;
    QByteArray buffer; // body bytes not yet taken
    bool peerClosed = false;
    bool ended = false;
};

} // namespace KyoCliMcp

// McpBridge: the one object of a kyo-cli mcp run. It takes every line the
// reader hands over, chooses where it goes (an endpoint named on the command
// line, the Kyo app's local MCP listener, or the Kyo server), relays it over
// HTTP and writes the replies, or answers it itself when Kyo is off.
#pragma once

#include "mcp/awaited_ids.h"
#include "mcp/batch_answers.h"
#include "mcp/input_gate.h"
#include "mcp/mcp_bridge.h"
#include "mcp/mcp_protocol.h"
#include "mcp/relay_replies.h"
#include "mcp/request_id.h"
#include "mcp/stdin_reader.h"
#include "mcp/tool_registry.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkProxyFactory>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QTimer>
#include <QUrl>

#include <cstdint>
#include <memory>

class QNetworkAccessManager;
class QNetworkReply;
class QTcpSocket;

namespace KyoCliMcp {

// Loopback destinations never go through a proxy.
class LoopbackWithoutProxy : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override;
};

// Requests in flight per lane, each on a connection of its own.
inline constexpr int laneMaxInFlight = 6;
inline constexpr int toolCallTimeoutMs = 200000;
inline constexpr int requestTimeoutMs = 15000;
// Requests the listener sent inside its replies that the AI app has not
// answered yet, remembered at most.
inline constexpr qsizetype maxListenerRequests = 4096;
// How much of a reply Qt reads ahead of the bridge.
inline constexpr qint64 replyReadBufferBytes = qint64(1) << 20;
// What the replies in flight may hold together (their kept text and records,
// and the output the AI app has not taken yet) before all but one of them
// wait.
inline constexpr qint64 replyBudgetBytes = qint64(128) << 20;

class McpBridge : public QObject {
public:
    enum TargetKind : std::int32_t { ExplicitEndpoint = 0, LocalListener = 1, ServerEndpoint = 2, Offline = 3 };

    struct Target {
        std::int32_t kind = Offline;
        QUrl url;
        QByteArray agentToken;
        QByteArray apiKey;
    };

    struct Pending {
        qint64 seq = 0;
        QByteArray line;
        qint64 readAtMs = 0; // when its line was read, less the time it waited for the AI app
        // What goes to the listener: the line, or of a batch the members the
        // bridge does not answer itself.
        QByteArray sent;
        bool isBatch = false;
        bool hasId = false;
        RequestId id; // as the AI app wrote it
        bool batchOwes = false; // some member of the batch is owed an answer
        QString method;
        QString metaVersion;
        QJsonValue nameValue = QJsonValue(QJsonValue::Undefined);
        bool isToolsCall = false;
        bool retriedAuth = false;
        bool finished = false;
        // Reading of the reply waits until the AI app has taken the output,
        // or until the replies in flight hold less.
        bool paused = false;
        QPointer<QNetworkReply> reply;
        // The request's time limit, from when its line was read. It runs
        // while the request waits in its lane and whatever the listener
        // does; it stands still only while the reply is held back because
        // the AI app has not taken the output yet.
        QPointer<QTimer> limit;
        bool limitStopped = false;
        int limitLeftMs = 0;
        bool queued = false; // in its lane's waiting queue
        Target target;
        bool fixedTarget = false; // an AI app's answer to the listener's own request

        // Reading the reply.
        bool streaming = false;
        bool streamHadData = false;
        EventStreamParser stream;
        // A reply that is not an event stream, as it arrives: its body goes
        // through bodyScan (only its compact text is kept), unless it is a
        // failure's event stream, which is kept in body.
        bool bodyStarted = false;
        bool scanningBody = false;
        JsonScan bodyScan;
        QByteArray body;
        qint64 bodyBytes = 0;
        bool bodyBlank = true;
        bool sawValid = false;
        // What still waits for its answer: the request, or the batch's
        // members relayed that are owed one.
        AwaitedIds awaiting;
        // A batch's answers, written as one line once all are in.
        BatchAnswers batch;
        // The request got through to the listener (its connection was made
        // and bytes of it went out), so a failure from here on is no sign
        // that Kyo is closed.
        bool reachedListener = false;
        // The reply brought a request of the listener's that could not be
        // remembered.
        bool tooManyListenerRequests = false;
    };
    using PendingPtr = std::shared_ptr<Pending>;

    explicit McpBridge(const Options &options, QObject *parent = nullptr);
    ~McpBridge() override;

    // readAtMs: when the line was read (steadyClockMs); its request's time
    // limit counts from then.
    void handleLine(const QByteArray &line, qint64 readAtMs);
    void rejectOversizeLine(const QByteArray &idText);
    void onInputEnded();
    // The sink the reader thread posts to.
    ReaderSink readerSink();
    // Reads the replies and the input that waited while the output was
    // behind.
    void resumeReading();

private:
    // What the reader handed over, in input order.
    struct InputItem {
        enum Kind { Line, Oversize, End } kind;
        QByteArray line;
        QByteArray idText;
        qint64 readAtMs = 0; // when the reader read the line
        qint64 heldAtMs = 0; // when it began to wait here
    };
    // Input is handled while the AI app keeps up with the answers; the rest
    // waits here (the reader's gate bounds it).
    void holdInput(InputItem item);
    void handleHeldInput();

    struct Lane {
        // For HTTPS endpoints: one client, so one thread of Qt's, per lane
        // whatever the number of requests.
        std::unique_ptr<QNetworkAccessManager> client;
        int inFlight = 0;
        QQueue<PendingPtr> waiting;
    };

    // Sorts a batch's members: those the bridge answers itself get their
    // answers, the rest are what is relayed. False when nothing is left to
    // relay (the line has its answer).
    bool relayableBatch(Pending &request, const QJsonArray &array, const QByteArray &compact);
    void probeListener(const PendingPtr &request);
    std::uint16_t listenerPort() const;
    void startProbe(const QString &endpoint, const QUrl &url);
    enum class Probe { Reachable, Unreachable, Failed };
    void probeSettled(QTcpSocket *socket, const QString &endpoint, Probe outcome);
    void sendRequest(const PendingPtr &request);
    void startWaiting(Lane &lane);
    // Starts the request's time limit, counted from when its line was read;
    // when it is reached the request gets its time-out error, wherever it
    // is. False when it has been reached already (the request then has
    // that error).
    bool startLimit(const PendingPtr &request);
    void limitReached(const PendingPtr &request);
    // Holds the reading of a reply back (for the AI app's output, or for
    // the budget), or lets it go on.
    void holdBack(Pending &request, bool held, bool forOutput = false);
    // The memory budget the replies in flight share (reply_budget.cpp).
    // Whether the reply may read on: while the replies hold more than the
    // budget, only the one holding most does, so they never all wait.
    bool mayReadOn(const Pending &request, const QList<PendingPtr> &inFlight) const;
    QList<PendingPtr> repliesInFlight() const;
    // Lets replies held back for the budget read on once it allows, from
    // the event loop.
    void checkBudgetSoon();
    void refuseUnusableKey(const PendingPtr &request);
    void cancelRequest(const RequestId &requestId);
    void finishRequest(const PendingPtr &request);
    Lane &laneFor(const Pending &request);

    // Replies (relay_replies.cpp).
    void onReplyData(const PendingPtr &request, QNetworkReply *reply);
    void deliverEvents(const PendingPtr &request);
    void endStream(const PendingPtr &request, QNetworkReply *reply);
    void handleReply(const PendingPtr &request, QNetworkReply *reply);
    void transportFailure(const PendingPtr &request, QNetworkReply *reply);
    void replyTimedOut(const PendingPtr &request);
    // A failure of this process's own (no socket, say), which says nothing
    // of whether Kyo is open: an error that says so.
    void ownFailure(const PendingPtr &request, const QString &reason);
    // A first 401: the key is asked for again and the request sent again.
    void sendAgainWithFreshKey(const PendingPtr &request);
    // A request that owes no answer (a notification, the AI app's own
    // answer, a batch of those) is done once the status of its reply is
    // known; the reply then gives its place in the lane back.
    void settleWithoutAnswer(const PendingPtr &request, QNetworkReply *reply);
    void statusFailure(const PendingPtr &request, int status, const QByteArray &body);
    void writeRelayed(const PendingPtr &request, ScannedMessage message);
    // Whether a message of the listener's reply is passed on: an answer only
    // when it answers a request of this line that still waits for one.
    bool passOn(Pending &request, const MessageShape &message, const QByteArray &idText);
    // Answers a request whose reply passed the size bound; stops the reply
    // when it is still running.
    void replyTooLarge(const PendingPtr &request, QNetworkReply *running);
    // The same for a reply that brought more requests of the listener's
    // than are remembered.
    void tooManyListenerRequests(const PendingPtr &request, QNetworkReply *running);
    void stopRelayed(const PendingPtr &request, QNetworkReply *running, const QString &message,
                     const QJsonObject &data);
    // Notes where the AI app's answer to a request of the listener's goes;
    // false when the table is full of requests whose replies still run.
    bool rememberListenerRequest(const Pending &request, const RequestId &id);
    // Ends a relayed request: every request of it still unanswered gets an
    // error (code -32603 unless the listener gave one), so each is answered
    // exactly once.
    void completeRelayed(const PendingPtr &request, const QString &message, const QJsonObject &data,
                         int code = -32603);
    void completeWithoutAnswer(const PendingPtr &request);
    void markOnline(const Pending &request);
    void rememberProtocolVersion(const Pending &request, const QJsonObject &reply);

    // Answers written without the app (offline_answers.cpp).
    void answerLocally(const QByteArray &line);
    void answerOffline(const PendingPtr &request);
    void replyWithError(const PendingPtr &request, const QString &message, const QJsonObject &data);
    void announceState(const QString &state);

    Options options;
    QByteArray apiKey;
    KyoToolRegistry registry;
    KyoMcpProtocol protocol;
    KyoToolContext toolContext;
    QHash<qint64, PendingPtr> pending;
    QHash<QString, QList<PendingPtr>> probes;
    qint64 nextSeq = 1;
    QString protocolVersion;
    QString lastState;
    bool inputEnded = false;
    bool desktopInstall = false;
    Lane generalLane;
    Lane toolLane;
    // The endpoint of each request the listener sent inside a reply stream,
    // by id (listenerRequestKey), so the AI app's answer goes back there.
    struct ListenerRequest {
        Target target;
        qint64 origin = 0; // the relayed request whose reply carried it
    };
    QHash<QByteArray, ListenerRequest> listenerRequests;
    bool budgetCheckQueued = false;
    QTimer graceTimer;
    std::shared_ptr<InputGate> inputGate = std::make_shared<InputGate>();
    QQueue<InputItem> heldInput;
};

// The memory a request's reply holds while it is read.
qint64 replyHeldBytes(const McpBridge::Pending &request);
// Whether any answer to the request is to be written: it holds a request with an id.
bool owesAnswer(const McpBridge::Pending &request);
// The key under which a request of the listener's is remembered: a digest
// of its id, so the table stays small whatever the ids' length.
QByteArray listenerRequestKey(const RequestId &id);
// The connection-state text of a target: host, ":" and port.
QString endpointText(const QUrl &url);
bool isLiteralLoopback(const QString &host);
QByteArray mcpNameHeader(const QString &name);
// The bridge's JSON-RPC error as compact JSON, with the id as the AI app
// wrote it (none when the id is empty).
QByteArray errorReply(const RequestId &id, int code, const QString &message, const QJsonObject &data);
KyoToolResult offlineToolResult(bool connectionOff);
// The top-level id of a line's bytes as written, as far as they go; empty
// when not found.
QByteArray oversizeLineId(const QByteArray &bytes);

} // namespace KyoCliMcp

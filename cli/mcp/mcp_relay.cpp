#include "mcp/mcp_relay.h"

#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/one_shot_body.h"
#include "http/http_access_manager.h"
#include "http/proxy_rules.h"
#include "http/http_reply.h"
#include "frontend/cli_streams.h"
#include "mcp/json_helpers.h"
#include "mcp/json_scan.h"
#include "mcp/listener_state.h"
#include "mcp/mcp_output.h"
#include "mcp/relay_headers.h"
#include "mcp/tool_definitions.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSysInfo>
#include <QTcpSocket>

#include <algorithm>

namespace KyoCliMcp {

namespace {

constexpr int probeTimeoutMs = 500;
constexpr int inputGraceMs = 5000;

const QString &platformText()
{
    static const QString text = kyo::platformDescription(QSysInfo::productType(), QSysInfo::productVersion(),
                                                         QSysInfo::prettyProductName(), QSysInfo::kernelType(),
                                                         QSysInfo::kernelVersion());
    return text;
}

QString userAgent()
{
    const bool inContainer = qgetenv("KYO_CONTAINER") == "1";
    return kyo::userAgentText(QCoreApplication::applicationVersion(),
                              inContainer ? QStringLiteral("Linux") : platformText(), kyo::clientKind.load(),
                              inContainer);
}

bool detectDesktopInstall()
{
    const QString folder = QCoreApplication::applicationDirPath();
    return QFileInfo(folder + QStringLiteral("/kyo")).isFile()
        && !QFileInfo::exists(folder + QStringLiteral("/kyo-server"));
}

} // namespace

QList<QNetworkProxy> LoopbackWithoutProxy::queryProxy(const QNetworkProxyQuery &query)
{
    // This computer is reached directly, as by the API commands.
    if (kyo::http::isLoopbackHost(query.peerHostName()))
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    // Any other host: the proxy the environment names for its URL, as the
    // API commands choose it (the client reads DefaultProxy so).
    return {QNetworkProxy(QNetworkProxy::DefaultProxy)};
}

QByteArray listenerRequestKey(const RequestId &id)
{
    return QCryptographicHash::hash(id.key(), QCryptographicHash::Sha256);
}

QString endpointText(const QUrl &url)
{
    return url.host(QUrl::FullyDecoded) + QLatin1Char(':') + QString::number(url.port(80));
}

bool isLiteralLoopback(const QString &host)
{
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

QByteArray mcpNameHeader(const QString &name)
{
    bool encode = name.startsWith(QLatin1Char(' ')) || name.endsWith(QLatin1Char(' '))
        || (name.startsWith(QLatin1String("=?base64?")) && name.endsWith(QLatin1String("?=")));
    for (const QChar ch : name)
        encode = encode || ch.unicode() < 32 || ch.unicode() > 126;
    if (!encode)
        return name.toLatin1();
    return "=?base64?" + name.toUtf8().toBase64() + "?=";
}

McpBridge::McpBridge(const Options &options, QObject *parent)
    : QObject(parent), options(options),
      protocol(&registry, QCoreApplication::applicationVersion().isEmpty() ? QStringLiteral("0")
                                                                         : QCoreApplication::applicationVersion())
{
    registry.callTimeoutMs = 150000;
    desktopInstall = detectDesktopInstall();
    for (Lane *lane : {&generalLane, &toolLane}) {
        lane->client = std::make_unique<kyo::HttpAccessManager>();
        lane->client->setProxyFactory(new LoopbackWithoutProxy);
    }
    if (options.apiKeyProvider)
        apiKey = options.apiKeyProvider();
    if (options.keyFromEnvironment)
        logNote(QStringLiteral("KYO_API_KEY is set: Kyo gets that key and no other credential."));
    for (const KyoToolDefinition &definition : toolTable())
        registry.registerTool(definition);
    registry.setFallbackHandler([](const QJsonObject &, const KyoToolContext &, ToolReply reply) {
        reply(offlineToolResult(listenerTurnedOff()));
    });
    toolContext.callerKind = KyoCallerKind::McpStdio;
    graceTimer.setSingleShot(true);
    graceTimer.setTimerType(Qt::CoarseTimer);
    connect(&graceTimer, &QTimer::timeout, this, [] { QCoreApplication::exit(0); });
}

McpBridge::~McpBridge()
{
    inputGate->close();
    for (const PendingPtr &request : std::as_const(pending)) {
        if (request->reply)
            disconnect(request->reply, nullptr, this, nullptr);
    }
}

ReaderSink McpBridge::readerSink()
{
    return ReaderSink{
        [this](const QByteArray &line, qint64 readAtMs) { holdInput({InputItem::Line, line, {}, readAtMs}); },
        [this](const QByteArray &idText) { holdInput({InputItem::Oversize, {}, idText}); },
        [this] { holdInput({InputItem::End, {}, {}}); }, inputGate, requestTimeoutMs};
}

void McpBridge::holdInput(InputItem item)
{
    item.heldAtMs = steadyClockMs();
    heldInput.enqueue(std::move(item));
    handleHeldInput();
}

void McpBridge::handleHeldInput()
{
    // An answer the bridge writes itself goes out at once: lines are taken
    // no faster than the AI app reads the answers.
    while (!heldInput.isEmpty() && !outputBehind()) {
        const InputItem item = heldInput.dequeue();
        switch (item.kind) {
        case InputItem::Line:
            // The time the line waited here for the AI app to read the
            // answers before it is not counted against its limit.
            handleLine(item.line, item.readAtMs + (steadyClockMs() - item.heldAtMs));
            inputGate->lineHandled(item.line.size());
            break;
        case InputItem::Oversize:
            rejectOversizeLine(item.idText);
            inputGate->lineHandled(0);
            break;
        case InputItem::End:
            onInputEnded();
            break;
        }
    }
}

void McpBridge::onInputEnded()
{
    inputEnded = true;
    if (pending.isEmpty())
        QCoreApplication::exit(0);
    else
        graceTimer.start(inputGraceMs);
}

namespace {

// What the bridge makes of one message, alone or as a batch member, before
// anything is relayed: the same whichever way it came.
struct Verdict {
    enum Kind {
        Refused,      // answered by the bridge itself, never relayed
        Cancellation, // the AI app's cancellation: the bridge ends the request
        Answer,       // the AI app's answer to a request of the listener's
        Notification,
        Request,
    } kind = Refused;
    RequestId id;
    QString method;
    QString metaVersion;
    QJsonValue nameValue = QJsonValue(QJsonValue::Undefined);
};

Verdict judge(const QJsonValue &message, QByteArrayView compact)
{
    Verdict verdict;
    const QJsonObject object = message.toObject();
    if (!message.isObject() || object.value(QStringLiteral("jsonrpc")) != QJsonValue(QStringLiteral("2.0")))
        return verdict;
    const bool hasIdMember = object.contains(QStringLiteral("id"));
    verdict.id = RequestId::fromJson(compactMember(compact, QLatin1StringView("id")));
    Verdict::Kind kind = Verdict::Refused;
    if (!object.contains(QStringLiteral("method"))) {
        const bool isAnswer = object.contains(QStringLiteral("result")) || object.contains(QStringLiteral("error"));
        if (!hasIdMember || verdict.id.isEmpty() || !isAnswer)
            return verdict;
        kind = Verdict::Answer;
    } else {
        const QJsonValue method = object.value(QStringLiteral("method"));
        if (!method.isString() || !isVisibleAscii(method.toString()))
            return verdict;
        verdict.method = method.toString();
        if (hasIdMember && verdict.id.isEmpty())
            return verdict;
        if (!hasIdMember && verdict.method == QLatin1String("notifications/cancelled")) {
            verdict.kind = Verdict::Cancellation;
            return verdict;
        }
        kind = hasIdMember ? Verdict::Request : Verdict::Notification;
    }
    const QJsonValue params = object.value(QStringLiteral("params"));
    if (!params.isUndefined() && !params.isObject())
        return verdict;
    const QJsonValue meta = params.toObject().value(QStringLiteral("_meta"));
    if (!meta.isUndefined() && !meta.isObject())
        return verdict;
    const QJsonValue version = meta.toObject().value(metaVersionKey);
    if (!version.isUndefined()) {
        if (!version.isString() || !isVisibleAscii(version.toString()))
            return verdict;
        verdict.metaVersion = version.toString();
    }
    if (verdict.method == QLatin1String("tools/call") || verdict.method == QLatin1String("prompts/get"))
        verdict.nameValue = params.toObject().value(QStringLiteral("name"));
    else if (verdict.method == QLatin1String("resources/read"))
        verdict.nameValue = params.toObject().value(QStringLiteral("uri"));
    verdict.kind = kind;
    return verdict;
}

RequestId cancelledId(QByteArrayView message)
{
    return RequestId::fromJson(
        compactMember(compactMember(message, QLatin1StringView("params")), QLatin1StringView("requestId")));
}

} // namespace

void McpBridge::handleLine(const QByteArray &rawLine, qint64 readAtMs)
{
    QByteArray line = rawLine;
    if (line.startsWith("\xEF\xBB\xBF"))
        line.remove(0, 3);
    if (isBlank(line))
        return;
    // Only JSON by its letter is relayed; the rest is answered here. The
    // compact text gives each id as the AI app wrote it.
    JsonScan scan;
    scan.feed(line);
    QJsonParseError parseError{};
    const QJsonDocument document = scan.finish() ? QJsonDocument::fromJson(line, &parseError) : QJsonDocument();
    if (parseError.error != QJsonParseError::NoError || document.isNull() || findBadEscape(line) >= 0) {
        answerLocally(line);
        return;
    }
    const QByteArray compact = scan.takeText();
    auto request = std::make_shared<Pending>();
    request->line = line;
    request->readAtMs = readAtMs;
    request->sent = line;

    if (document.isArray()) {
        if (!relayableBatch(*request, document.array(), compact))
            return;
    } else {
        const Verdict verdict = judge(document.object(), compact);
        switch (verdict.kind) {
        case Verdict::Refused:
            answerLocally(line);
            return;
        case Verdict::Cancellation:
            cancelRequest(cancelledId(compact));
            return;
        case Verdict::Answer: {
            // The AI app's answer to a request the listener sent inside a
            // reply stream goes back to that listener.
            const auto origin = listenerRequests.constFind(listenerRequestKey(verdict.id));
            if (origin != listenerRequests.constEnd()) {
                request->target = origin.value().target;
                request->fixedTarget = true;
                listenerRequests.erase(origin);
            }
            break;
        }
        case Verdict::Request:
            request->hasId = true;
            request->id = verdict.id;
            request->awaiting.reset({Owed{request->id}});
            break;
        case Verdict::Notification:
            break;
        }
        request->method = verdict.method;
        request->metaVersion = verdict.metaVersion;
        request->nameValue = verdict.nameValue;
        request->isToolsCall = request->method == QLatin1String("tools/call");
    }

    request->seq = nextSeq++;
    pending.insert(request->seq, request);
    inputGate->requestPending(request->line.size());
    if (startLimit(request))
        probeListener(request);
}

bool McpBridge::relayableBatch(Pending &request, const QJsonArray &array, const QByteArray &compact)
{
    if (array.isEmpty()) {
        answerLocally(request.line);
        return false;
    }
    // Each member gets the verdict it would get alone: one the bridge
    // answers itself is answered here and never relayed, and a
    // cancellation ends its request here. The others go to the listener,
    // in order, as a batch of their own.
    request.isBatch = true;
    request.batch.reset(array.size());
    QList<Owed> owed;
    QByteArray relayed("[");
    bool allRelayed = true;
    CompactElements elements(compact);
    for (qsizetype position = 0; position < array.size(); ++position) {
        QByteArrayView element;
        elements.next(&element);
        const QJsonValue member = array.at(position);
        const Verdict verdict = judge(member, element);
        const QByteArray idText = compactMember(element, QLatin1StringView("id")).toByteArray();
        const RequestId id = RequestId::fromJson(idText);
        if (member.toObject().contains(QStringLiteral("method")) && !id.isEmpty())
            request.batch.noteRequestId(id.text());
        if (verdict.kind == Verdict::Refused || verdict.kind == Verdict::Cancellation) {
            allRelayed = false;
            if (verdict.kind == Verdict::Cancellation)
                cancelRequest(cancelledId(element));
            // Refused members are answered at once: none reaches a tool.
            protocol.handleMessage(member, toolContext,
                                   [&request, position](const KyoMcpProtocol::Outgoing &answer) {
                                       request.batch.answerHere(position, answer.body);
                                   },
                                   QString(), idText.isNull() ? QByteArray("") : idText);
            continue;
        }
        if (verdict.kind == Verdict::Request) {
            owed.append(Owed{verdict.id});
            request.batch.expect(position, verdict.id);
        }
        if (verdict.method == QLatin1String("tools/call"))
            request.isToolsCall = true;
        if (relayed.size() > 1)
            relayed.append(',');
        relayed.append(element.data(), element.size());
    }
    relayed.append(']');
    if (!allRelayed)
        request.sent = relayed.size() > 2 ? relayed : QByteArray();
    request.batchOwes = !owed.isEmpty();
    request.awaiting.reset(owed);
    if (request.batchOwes && !request.sent.isEmpty())
        return true;
    // No member waits for the listener: the bridge's own answers are the
    // batch's answer, and what is left goes to the listener owing nothing.
    const QByteArray answers = request.batch.finish([](const RequestId &) { return QByteArray(); });
    if (!answers.isEmpty())
        writeOutputLine(answers);
    return !request.sent.isEmpty();
}

std::uint16_t McpBridge::listenerPort() const
{
    return runningListenerPort();
}

void McpBridge::probeListener(const PendingPtr &request)
{
    Target target;
    if (request->fixedTarget) {
        target = request->target;
    } else if (!options.explicitBaseUrl.isEmpty()) {
        target.kind = ExplicitEndpoint;
        target.url = QUrl(options.explicitBaseUrl + QStringLiteral("/mcp"), QUrl::TolerantMode);
        target.apiKey = apiKey;
        if (!options.keyFromEnvironment && target.url.scheme() == QLatin1String("http")
            && target.url.host() == QLatin1String("127.0.0.1")) {
            const std::uint16_t port = listenerPort();
            if (port != 0 && target.url.port(80) == port)
                target.agentToken = readAgentToken();
        }
    } else if (const std::uint16_t port = listenerPort(); port != 0) {
        target.kind = LocalListener;
        target.url = QUrl(QStringLiteral("http://127.0.0.1:%1/v1/mcp").arg(port));
        if (!options.keyFromEnvironment)
            target.agentToken = readAgentToken();
        if (target.agentToken.isEmpty())
            target.apiKey = apiKey;
    } else if (desktopInstall) {
        target.kind = Offline;
    } else {
        target.kind = ServerEndpoint;
        target.url = QUrl(options.baseUrl + QStringLiteral("/mcp"), QUrl::TolerantMode);
        target.apiKey = apiKey;
    }
    request->target = target;
    if (target.kind == Offline) {
        answerOffline(request);
        return;
    }
    if (!isLiteralLoopback(target.url.host())) {
        sendRequest(request);
        return;
    }
    const QString endpoint = endpointText(target.url);
    const auto waiting = probes.find(endpoint);
    if (waiting != probes.end()) {
        waiting->append(request);
        return;
    }
    probes.insert(endpoint, {request});
    startProbe(endpoint, target.url);
}

void McpBridge::startProbe(const QString &endpoint, const QUrl &url)
{
    auto *socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    auto *timer = new QTimer(socket);
    timer->setSingleShot(true);
    auto settled = std::make_shared<bool>(false);
    const auto settle = [this, socket, endpoint, settled](Probe outcome) {
        if (*settled)
            return;
        *settled = true;
        probeSettled(socket, endpoint, outcome);
    };
    connect(socket, &QTcpSocket::connected, this, [settle] { settle(Probe::Reachable); });
    connect(socket, &QTcpSocket::errorOccurred, this, [settle](QAbstractSocket::SocketError error) {
        // Only the listener's side tells that Kyo is not there; a socket
        // this process could not have is a failure of its own.
        switch (error) {
        case QAbstractSocket::ConnectionRefusedError:
        case QAbstractSocket::RemoteHostClosedError:
        case QAbstractSocket::HostNotFoundError:
        case QAbstractSocket::NetworkError:
        case QAbstractSocket::SocketTimeoutError:
            settle(Probe::Unreachable);
            break;
        default:
            settle(Probe::Failed);
            break;
        }
    });
    connect(timer, &QTimer::timeout, this, [socket, settle] {
        // The event loop may have been busy while the connection was made.
        settle(socket->waitForConnected(0) ? Probe::Reachable : Probe::Unreachable);
    });
    timer->start(probeTimeoutMs);
    socket->connectToHost(url.host(), static_cast<quint16>(url.port(80)), QIODevice::ReadWrite,
                          QAbstractSocket::AnyIPProtocol);
}

void McpBridge::probeSettled(QTcpSocket *socket, const QString &endpoint, Probe outcome)
{
    const QString reason = socket->errorString();
    socket->abort();
    socket->deleteLater();
    const QList<PendingPtr> waiting = probes.take(endpoint);
    for (const PendingPtr &request : waiting) {
        if (request->finished)
            continue;
        if (outcome == Probe::Reachable)
            sendRequest(request);
        else if (outcome == Probe::Unreachable)
            answerOffline(request);
        else
            ownFailure(request, reason);
    }
}

McpBridge::Lane &McpBridge::laneFor(const Pending &request)
{
    return request.isToolsCall ? toolLane : generalLane;
}

void McpBridge::sendRequest(const PendingPtr &request)
{
    Lane &lane = laneFor(*request);
    if (lane.inFlight >= laneMaxInFlight) {
        request->queued = true;
        lane.waiting.enqueue(request);
        return;
    }
    ++lane.inFlight;

    // Every header value goes through the API client's rule: one holding a
    // line break or another control character would end its header early
    // and start another, so such a request is not sent.
    if (kyo::hasControlCharacter(request->target.apiKey)) {
        --lane.inFlight;
        refuseUnusableKey(request);
        startWaiting(lane);
        return;
    }
    const std::optional<kyo::HeaderList> headers = relayHeaders(*request, protocolVersion, userAgent().toUtf8());
    if (!headers) {
        --lane.inFlight;
        replyWithError(request, QStringLiteral("A header value holds a line break or another control character, so "
                                               "the request was not sent."),
                       QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_bad_header")}});
        startWaiting(lane);
        return;
    }

    // Every request reaches the listener at most once: it goes out on a
    // connection of its own, which no idle time-out of the listener can
    // close under it as the request is written, and a connection closed
    // before the answer is never given the request again.
    QNetworkReply *reply = nullptr;
    const QString host = request->target.url.host();
    if (request->target.url.scheme() == QLatin1String("http")
        && (isLiteralLoopback(host) || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)) {
        // A listener on this computer is spoken to directly, with no proxy;
        // any other goes through the proxy chosen for its URL. The same
        // reader takes both (interim replies skipped, strict framing).
        kyo::HttpReply::Options options;
        options.readAhead = replyReadBufferBytes;
        reply = new kyo::HttpReply("POST", request->target.url, *headers, request->sent, options, this);
    } else {
        QNetworkRequest http(request->target.url);
        for (const auto &header : *headers)
            http.setRawHeader(header.first, header.second);
        http.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        http.setHeader(QNetworkRequest::ContentLengthHeader, qint64(request->sent.size()));
        // Its body cannot be rewound, so when the connection closes before
        // an answer Qt fails the reply instead of posting it a second time.
        http.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        auto *body = new kyo::OneShotBody(request->sent);
        reply = lane.client->post(http, body);
        body->setParent(reply);
    }
    request->reply = reply;
    request->reachedListener = false;
    request->paused = false;
    request->streaming = false;
    request->streamHadData = false;
    request->stream = EventStreamParser(kyo::apiReplyBodyLimit);
    request->bodyStarted = false;
    request->scanningBody = false;
    request->bodyScan = JsonScan();
    request->body = QByteArray();
    request->bodyBytes = 0;
    request->bodyBlank = true;
    // The reader buffers no more than this much of the reply ahead of the
    // bridge. It connects through a queued call; the limit, set by a call
    // queued behind that one, is in place before the reply is read.
    QMetaObject::invokeMethod(
        reply, [reply] { reply->setReadBufferSize(replyReadBufferBytes); }, Qt::QueuedConnection);
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, request, reply] {
        if (!owesAnswer(*request))
            settleWithoutAnswer(request, reply);
    });
    connect(reply, &QNetworkReply::readyRead, this, [this, request, reply] { onReplyData(request, reply); });
    // Qt counts bytes as sent once they are written to a connection it made
    // to the listener.
    connect(reply, &QNetworkReply::uploadProgress, this, [request, reply](qint64 sent, qint64) {
        if (sent > 0 && request->reply == reply)
            request->reachedListener = true;
    });
    connect(reply, &QNetworkReply::finished, this, [this, request, reply] {
        Lane &own = laneFor(*request);
        --own.inFlight;
        handleReply(request, reply);
        startWaiting(own);
        checkBudgetSoon();
    });
}

bool McpBridge::startLimit(const PendingPtr &request)
{
    // A time limit of the request's own, not of its reply: it runs from when
    // the line was read, through the wait in its lane, the probe and every
    // reply (a 401 sends it again within the same limit), and no byte of
    // the listener's resets it. So whatever the listener does (nothing,
    // comments only, one byte now and then), the request ends in time.
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    request->limit = timer;
    connect(timer, &QTimer::timeout, this, [this, weak = std::weak_ptr<Pending>(request)] {
        if (const PendingPtr request = weak.lock())
            limitReached(request);
    });
    // A line that waited in the reader (behind requests held at their
    // bound) has used part of its limit, or all of it.
    const qint64 left = (request->isToolsCall ? toolCallTimeoutMs : requestTimeoutMs)
        - (steadyClockMs() - request->readAtMs);
    if (left <= 0) {
        limitReached(request);
        return false;
    }
    timer->start(static_cast<int>(left));
    return true;
}

void McpBridge::limitReached(const PendingPtr &request)
{
    if (request->finished)
        return;
    // What came may tell that an HTTP proxy answered itself: the reply then
    // fails with the proxy's answer, which its finished handler reports.
    if (auto *own = dynamic_cast<kyo::HttpReply *>(request->reply.data())) {
        own->stopWaiting((request->isToolsCall ? toolCallTimeoutMs : requestTimeoutMs) / 1000);
        if (own->isFinished())
            return;
    }
    QNetworkReply *reply = request->reply;
    request->reply = nullptr;
    replyTimedOut(request);
    if (reply)
        reply->abort(); // its finished handler gives the lane's place back
}

void McpBridge::holdBack(Pending &request, bool held, bool forOutput)
{
    request.paused = held;
    // Waiting for the AI app to take the output is no time of the
    // listener's: the limit stands still meanwhile. Waiting for the budget
    // is, as the listener's replies fill it.
    const bool stop = held && forOutput;
    if (!request.limit || stop == request.limitStopped)
        return;
    request.limitStopped = stop;
    if (stop) {
        request.limitLeftMs = std::max(0, request.limit->remainingTime());
        request.limit->stop();
    } else {
        request.limit->start(request.limitLeftMs);
    }
}

void McpBridge::startWaiting(Lane &lane)
{
    while (lane.inFlight < laneMaxInFlight && !lane.waiting.isEmpty()) {
        const PendingPtr next = lane.waiting.dequeue();
        next->queued = false;
        if (!next->finished)
            sendRequest(next);
    }
}

void McpBridge::refuseUnusableKey(const PendingPtr &request)
{
    const QString origin = options.keyFromEnvironment
        ? QStringLiteral("KYO_API_KEY")
        : QStringLiteral("The stored API key in ") + kyo::storedApiKeyPath();
    replyWithError(request, kyo::apiKeyProblem(request->target.apiKey, origin),
                   QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_bad_api_key")},
                               {QStringLiteral("hint"), QStringLiteral("Run `kyo api login` with the key again.")}});
}

void McpBridge::resumeReading()
{
    handleHeldInput();
    const QList<PendingPtr> inFlight = repliesInFlight();
    for (const PendingPtr &request : inFlight) {
        if (outputBehind())
            return;
        if (!request->paused || !request->reply || request->finished)
            continue;
        if (!mayReadOn(*request, inFlight)) {
            holdBack(*request, true); // now for the budget, so its limit runs
            continue;
        }
        holdBack(*request, false);
        QNetworkReply *reply = request->reply;
        onReplyData(request, reply);
    }
}

void McpBridge::cancelRequest(const RequestId &requestId)
{
    if (requestId.isEmpty())
        return;
    QList<PendingPtr> matches;
    for (const PendingPtr &request : std::as_const(pending)) {
        if (request->hasId && request->id == requestId)
            matches.append(request);
    }
    for (const PendingPtr &request : matches) {
        finishRequest(request);
        if (request->reply)
            request->reply->abort();
    }
}

void McpBridge::finishRequest(const PendingPtr &request)
{
    if (request->finished)
        return;
    request->finished = true;
    pending.remove(request->seq);
    if (request->limit)
        request->limit->deleteLater(); // it may be the one that fired
    if (request->queued) {
        request->queued = false;
        laneFor(*request).waiting.removeOne(request);
    }
    inputGate->requestDone(request->line.size());
    checkBudgetSoon(); // what the reply held is free
    if (inputEnded && pending.isEmpty())
        QCoreApplication::exit(0);
}

} // namespace KyoCliMcp

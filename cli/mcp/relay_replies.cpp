// The reply side of McpBridge: the listener's replies written as lines (an
// event stream as its events arrive), and its failures mapped to JSON-RPC
// errors or to the offline answer.
#include "mcp/mcp_relay.h"

#include "frontend/api_request.h"
#include "mcp/json_helpers.h"
#include "mcp/listener_state.h"
#include "mcp/mcp_output.h"

#include <QJsonArray>
#include <QNetworkReply>

#include <optional>


namespace KyoCliMcp {

namespace {

const QString refusedHint = QStringLiteral("Start Kyo or sign in to it (kyo login), then try again.");

int httpStatus(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isEventStream(QNetworkReply *reply)
{
    return reply->header(QNetworkRequest::ContentTypeHeader).toString().trimmed().toLower().startsWith(
        QLatin1String("text/event-stream"));
}

// Whether a reply whose status came broke off before its end. The reader
// gives the verdict: a body with neither a length nor chunks ends at the
// listener's orderly close, and a reset, a close before the length or the
// last chunk, or framing it cannot read is an error.
bool brokeOff(QNetworkReply *reply)
{
    return reply->error() != QNetworkReply::NoError;
}

// The listener's JSON-RPC error about the request as a whole ("id": null),
// sent with an HTTP failure status: its code and message, and its data with
// the status added. Null when the message is no such error.
std::optional<QJsonObject> nullIdError(const ScannedMessage &message, int status)
{
    if (message.isArray || message.shapes.size() != 1 || !message.shapes.front().hasError
        || message.shapes.front().hasMethod || message.shapes.front().hasResult || message.idText != "null")
        return std::nullopt;
    const QJsonValue error = smallJsonObject(message.text).value(QStringLiteral("error"));
    if (!error.isObject() || !error.toObject().value(QStringLiteral("code")).isDouble())
        return std::nullopt;
    QJsonObject found = error.toObject();
    const QJsonValue given = found.value(QStringLiteral("data"));
    QJsonObject data = given.isObject() ? given.toObject() : QJsonObject();
    if (!given.isObject() && !given.isUndefined() && !given.isNull())
        data.insert(QStringLiteral("detail"), given);
    data.insert(QStringLiteral("http_status"), status);
    found.insert(QStringLiteral("data"), data);
    return found;
}

// Of a failure's event stream, only this much of the raw body is kept, for
// its error details (smallJsonObject reads no more).
constexpr qsizetype failureDetailBytes = (qsizetype(1) << 20) + 1;

// Takes the next bytes of a reply that is not read as an event stream as it
// comes; false when the body has passed the size bound.
bool keepBody(McpBridge::Pending &request, const QByteArray &bytes)
{
    request.bodyBytes += bytes.size();
    if (request.bodyBytes > kyo::apiReplyBodyLimit)
        return false;
    if (request.bodyBlank && !isBlank(bytes))
        request.bodyBlank = false;
    if (request.scanningBody) {
        request.bodyScan.feed(bytes);
        return true;
    }
    // A failure's event stream: its events are scanned as they come, and
    // only the head of the raw body stays beside them.
    if (request.body.size() < failureDetailBytes)
        request.body.append(bytes.left(failureDetailBytes - request.body.size()));
    return request.stream.feed(bytes);
}

// Decides, once, how a reply's body is read: an answer's event stream
// event by event as it comes, any other body through the scan, a failure's
// event stream through the event parser. False when the body announces a
// length past the size bound.
bool startBody(McpBridge::Pending &request, QNetworkReply *reply)
{
    if (request.streaming || request.bodyStarted)
        return true;
    request.bodyStarted = true;
    const int status = httpStatus(reply);
    const bool answered = status >= 200 && status <= 299;
    if (answered && isEventStream(reply)) {
        request.streaming = true;
        return true;
    }
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > kyo::apiReplyBodyLimit)
        return false;
    // A body is read as it arrives, a piece at a time, so that neither its
    // raw bytes nor a long pass over them at the end hold anything up. So is
    // a failure's: its details are read from the compact text. Only a
    // failure's event stream is kept as it came.
    request.scanningBody = answered || !isEventStream(reply);
    // One block for the whole body rather than copies as it grows.
    if (length.isValid() && length.toLongLong() > 0 && request.scanningBody)
        request.bodyScan.reserveText(length.toLongLong());
    return true;
}

} // namespace

bool owesAnswer(const McpBridge::Pending &request)
{
    return request.isBatch ? request.batchOwes : request.hasId;
}

void McpBridge::markOnline(const Pending &request)
{
    const QString endpoint = endpointText(request.target.url);
    const QString state = QStringLiteral("online ") + endpoint;
    if (state == lastState)
        return;
    lastState = state;
    logNote(QStringLiteral("connected to Kyo at %1").arg(endpoint));
}

void McpBridge::rememberProtocolVersion(const Pending &request, const QJsonObject &reply)
{
    if (request.method != QLatin1String("initialize"))
        return;
    const QString version = reply.value(QStringLiteral("result")).toObject().value(QStringLiteral("protocolVersion")).toString();
    if (isVisibleAscii(version))
        protocolVersion = version;
}

bool McpBridge::passOn(Pending &request, const MessageShape &message, const QByteArray &idText)
{
    const RequestId id = RequestId::fromJson(idText);
    if (!(message.hasResult || message.hasError) || message.hasMethod) {
        if (message.hasMethod && !id.isEmpty() && !rememberListenerRequest(request, id)) {
            request.tooManyListenerRequests = true;
            return false;
        }
        return true;
    }
    if (request.awaiting.take(id))
        return true;
    const auto shown = [&] { return message.hasId ? QString::fromUtf8(idText) : QStringLiteral("none"); };
    if (request.awaiting.wasSent(id))
        logRepeatedNote(1, [&] { return QStringLiteral("dropped a second answer from Kyo to request %1").arg(shown()); });
    else
        logRepeatedNote(2, [&] {
            return QStringLiteral("dropped an answer from Kyo to no request it was sent (id %1)").arg(shown());
        });
    return false;
}

bool McpBridge::rememberListenerRequest(const Pending &request, const RequestId &id)
{
    const QByteArray key = listenerRequestKey(id);
    if (!listenerRequests.contains(key) && listenerRequests.size() >= maxListenerRequests) {
        // Requests of replies that have ended make room first; their answers
        // then go where any other line goes.
        listenerRequests.removeIf([this](const auto &entry) { return !pending.contains(entry.value().origin); });
        if (listenerRequests.size() >= maxListenerRequests)
            return false;
    }
    listenerRequests.insert(key, ListenerRequest{request.target, request.seq});
    return true;
}

void McpBridge::writeRelayed(const PendingPtr &request, ScannedMessage message)
{
    if (!request->isBatch && !request->hasId)
        return; // a notification's answer is never written
    // An answer passed on carries the id as the AI app wrote it, however
    // the listener spelled it. A batch's answers join its one line; the
    // listener's own requests and notifications are written as they come.
    const auto isAnswer = [](const MessageShape &shape) {
        return (shape.hasResult || shape.hasError) && !shape.hasMethod;
    };
    if (message.isArray) {
        const QByteArray &text = message.text;
        QByteArray passed;
        for (const MessageShape &shape : message.shapes) {
            QByteArray element = text.sliced(shape.begin, shape.end - shape.begin);
            const QByteArray idText = shape.hasId ? messageId(text, shape) : QByteArray();
            if (request->isBatch && isAnswer(shape)) {
                if (passOn(*request, shape, idText))
                    request->batch.take(RequestId::fromJson(idText), std::move(element));
                continue;
            }
            if (!passOn(*request, shape, idText)) {
                if (request->tooManyListenerRequests)
                    break;
                continue;
            }
            if (isAnswer(shape))
                replaceValue(element, compactMember(element, QLatin1StringView("id")), request->id.text());
            reserveGrowing(passed, passed.size() + element.size() + 2);
            passed.append(passed.isEmpty() ? '[' : ',');
            passed.append(element);
        }
        message = ScannedMessage();
        if (!passed.isEmpty()) {
            passed.append(']');
            writeOutputLine(std::move(passed));
        }
        return;
    }
    MessageShape shape = message.shapes.front();
    QByteArray idText = message.idText;
    const bool response = isAnswer(shape);
    if (response && !request->isBatch && !shape.hasId) {
        shape.hasId = true;
        idText = request->id.text();
        // "id" goes where its key belongs among the members, as the AI app wrote it.
        insertMember(message.text, QStringLiteral("id"), request->id.text());
    }
    if (!passOn(*request, shape, idText))
        return;
    if (response && request->isBatch) {
        request->batch.take(RequestId::fromJson(idText), std::move(message.text));
        return;
    }
    if (response) {
        replaceValue(message.text, compactMember(message.text, QLatin1StringView("id")), request->id.text());
        if (request->method == QLatin1String("initialize"))
            rememberProtocolVersion(*request, smallJsonObject(message.text));
    }
    writeOutputLine(std::move(message.text));
}

void McpBridge::completeRelayed(const PendingPtr &request, const QString &message, const QJsonObject &data,
                                int code)
{
    if (request->isBatch) {
        // Each member still waiting gets this failure's error, in its place
        // among the answers.
        const QByteArray answers = request->batch.finish(
            [&](const RequestId &id) { return errorReply(id, code, message, data); });
        if (!answers.isEmpty())
            writeOutputLine(answers);
    } else if (request->hasId && !request->awaiting.isEmpty()) {
        writeOutputLine(errorReply(request->id, code, message, data));
    }
    request->awaiting.clear();
    finishRequest(request);
}

void McpBridge::completeWithoutAnswer(const PendingPtr &request)
{
    completeRelayed(request, QStringLiteral("Kyo sent no answer."),
                    QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_no_answer")}});
}

void McpBridge::replyWithError(const PendingPtr &request, const QString &message, const QJsonObject &data)
{
    completeRelayed(request, message, data);
}

void McpBridge::onReplyData(const PendingPtr &request, QNetworkReply *reply)
{
    if (request->reply != reply || request->finished)
        return;
    const int status = httpStatus(reply);
    if (!owesAnswer(*request) && status > 0) {
        settleWithoutAnswer(request, reply);
        return;
    }
    if (outputBehind()) {
        // Left in the reader's bounded buffer, which then stops reading from the
        // listener, until the AI app has taken the output (resumeReading).
        holdBack(*request, true, true);
        return;
    }
    if (!mayReadOn(*request, repliesInFlight())) {
        // Left in the reader's buffer in the same way while the replies in flight
        // hold more than their budget; the one holding most reads on.
        holdBack(*request, true);
        checkBudgetSoon();
        return;
    }
    if (!startBody(*request, reply)) {
        replyTooLarge(request, reply);
        return;
    }
    const QByteArray bytes = reply->readAll();
    if (!request->streaming) {
        if (!keepBody(*request, bytes))
            replyTooLarge(request, reply);
        return;
    }
    if (!isBlank(bytes))
        request->streamHadData = true;
    const qint64 heldBefore = replyHeldBytes(*request);
    const bool fits = request->stream.feed(bytes);
    deliverEvents(request);
    if (!fits) {
        replyTooLarge(request, reply);
        return;
    }
    // An event written or dropped frees what it held: replies waiting for
    // the budget may read on now.
    if (!request->finished && replyHeldBytes(*request) < heldBefore)
        checkBudgetSoon();
}

void McpBridge::replyTooLarge(const PendingPtr &request, QNetworkReply *running)
{
    stopRelayed(request, running, QStringLiteral("Kyo's answer is larger than 64 MiB."),
                QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_reply_too_large")},
                            {QStringLiteral("hint"), QStringLiteral("Ask for less at a time, then try again.")}});
}

void McpBridge::tooManyListenerRequests(const PendingPtr &request, QNetworkReply *running)
{
    stopRelayed(request, running,
                QStringLiteral("Kyo sent more than %1 requests of its own that the AI app has not answered.")
                    .arg(maxListenerRequests),
                QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_too_many_requests")},
                            {QStringLiteral("hint"), QStringLiteral("Answer Kyo's earlier requests, then try again.")}});
}

void McpBridge::stopRelayed(const PendingPtr &request, QNetworkReply *running, const QString &message,
                            const QJsonObject &data)
{
    request->body = QByteArray();
    request->bodyScan = JsonScan();
    request->stream = EventStreamParser();
    completeRelayed(request, message, data);
    // Aborting inside the reply's own signal upsets Qt; stop it from the loop.
    if (running)
        QMetaObject::invokeMethod(running, &QNetworkReply::abort, Qt::QueuedConnection);
}

void McpBridge::deliverEvents(const PendingPtr &request)
{
    QList<ScannedMessage> events = request->stream.takeEvents();
    for (ScannedMessage &message : events) {
        if (!isJsonRpcMessage(message))
            continue;
        request->sawValid = true;
        markOnline(*request);
        const bool waited = !request->awaiting.isEmpty();
        writeRelayed(request, std::move(message));
        if (request->tooManyListenerRequests) {
            tooManyListenerRequests(request, request->reply);
            return;
        }
        if (waited && request->awaiting.isEmpty()) {
            // Every answer is in (a batch's are written now, as one line): a
            // stream the listener keeps open after it must not hold the
            // request's place in its lane.
            completeWithoutAnswer(request);
            if (request->reply)
                QMetaObject::invokeMethod(request->reply.data(), &QNetworkReply::abort, Qt::QueuedConnection);
            return;
        }
    }
}

void McpBridge::transportFailure(const PendingPtr &request, QNetworkReply *reply)
{
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
        if (!request->sawValid) {
            answerOffline(request);
            return;
        }
        break;
    case QNetworkReply::UnknownNetworkError:
        // Qt reports a connection that broke while the request was being
        // written this way, and a connection this process could not make
        // (out of sockets, say): neither is a sign that Kyo is closed.
        if (!request->sawValid && !request->reachedListener && httpStatus(reply) <= 0) {
            ownFailure(request, reply->errorString());
            return;
        }
        break;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:
        replyTimedOut(request);
        return;
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::RemoteHostClosedError:
        if (httpStatus(reply) <= 0) {
            // The listener may have read it: sending it again could run it
            // twice.
            completeRelayed(request,
                            QStringLiteral("Couldn't reach Kyo: the connection closed before Kyo answered; kyo-cli "
                                           "did not send the request again."),
                            QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_unreachable")},
                                        {QStringLiteral("hint"), QStringLiteral("Open Kyo, then try again.")}});
            return;
        }
        break;
    default:
        break;
    }
    completeRelayed(request, QStringLiteral("Couldn't reach Kyo: %1").arg(reply->errorString()),
                    QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_unreachable")},
                                {QStringLiteral("hint"), QStringLiteral("Open Kyo, then try again.")}});
}

void McpBridge::ownFailure(const PendingPtr &request, const QString &reason)
{
    completeRelayed(request, QStringLiteral("kyo-cli could not send the request to Kyo: %1").arg(reason),
                    QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_cli_failure")},
                                {QStringLiteral("hint"), QStringLiteral("Try again; if it keeps failing, restart "
                                                                        "the AI app.")}});
}

void McpBridge::replyTimedOut(const PendingPtr &request)
{
    completeRelayed(request,
                    QStringLiteral("Kyo didn't answer within %1 seconds.")
                        .arg((request->isToolsCall ? toolCallTimeoutMs : requestTimeoutMs) / 1000),
                    QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_timeout")},
                                {QStringLiteral("hint"), QStringLiteral("Try again.")}});
}

void McpBridge::sendAgainWithFreshKey(const PendingPtr &request)
{
    request->retriedAuth = true;
    apiKey = options.apiKeyProvider ? options.apiKeyProvider() : QByteArray();
    probeListener(request);
}

void McpBridge::settleWithoutAnswer(const PendingPtr &request, QNetworkReply *reply)
{
    const int status = httpStatus(reply);
    if (request->reply != reply || request->finished || status <= 0)
        return;
    // Nothing of the body would ever be written, and a listener may keep
    // such a stream open for good: its place in the lane goes back now.
    request->reply = nullptr;
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    if (status == 401 && !request->retriedAuth)
        sendAgainWithFreshKey(request);
    else if (status >= 200 && status <= 299) {
        markOnline(*request);
        finishRequest(request);
    } else
        statusFailure(request, status, QByteArray());
}

void McpBridge::statusFailure(const PendingPtr &request, int status, const QByteArray &body)
{
    const QString host = request->target.url.host();
    if (status == 404 && (isLiteralLoopback(host) || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        && listenerTurnedOff()) {
        answerOffline(request);
        return;
    }
    const QJsonObject bodyObject = smallJsonObject(body);
    QJsonObject data{{QStringLiteral("http_status"), status}};
    for (const QString &key : {QStringLiteral("error_code"), QStringLiteral("hint")}) {
        const QJsonValue member = bodyObject.value(key);
        if (member.isString() && !member.toString().isEmpty())
            data.insert(key, member);
    }
    QString message;
    if (status == 404) {
        message = QStringLiteral("There's no Kyo MCP endpoint at %1 (HTTP 404).").arg(endpointText(request->target.url));
        if (!data.contains(QStringLiteral("hint")))
            data.insert(QStringLiteral("hint"), QStringLiteral("Update Kyo, or check the address kyo-cli mcp was given."));
    } else {
        const QJsonValue error = bodyObject.value(QStringLiteral("error"));
        message = error.isString() && !error.toString().isEmpty() ? error.toString()
                                                                  : QStringLiteral("Kyo answered HTTP %1.").arg(status);
        if ((status == 401 || status == 403 || status >= 500) && !data.contains(QStringLiteral("hint")))
            data.insert(QStringLiteral("hint"), refusedHint);
    }
    replyWithError(request, message, data);
}

void McpBridge::handleReply(const PendingPtr &request, QNetworkReply *reply)
{
    reply->deleteLater();
    if (request->reply != reply)
        return;
    request->reply = nullptr;
    if (request->finished)
        return;

    const int status = httpStatus(reply);
    // A reply held back from its first byte (the AI app was behind) may
    // have ended meanwhile: how its body is read is decided now.
    if (status > 0 && !startBody(*request, reply)) {
        replyTooLarge(request, nullptr); // the reply has finished
        return;
    }
    if (request->streaming) {
        endStream(request, reply);
        return;
    }
    if (status <= 0) {
        transportFailure(request, reply);
        return;
    }
    if (status == 401 && !request->retriedAuth) {
        sendAgainWithFreshKey(request);
        return;
    }
    if (status >= 200 && status <= 299 && brokeOff(reply)) {
        // The body broke off: an answer cut short is no answer. (An error
        // status cut short leaves the status to speak: such a body is no
        // JSON-RPC message.)
        request->body = QByteArray();
        request->bodyScan = JsonScan();
        transportFailure(request, reply);
        return;
    }
    if (!keepBody(*request, reply->readAll())) {
        replyTooLarge(request, nullptr); // the reply has finished
        return;
    }
    QList<ScannedMessage> messages;
    QByteArray body; // for an error's details
    bool cutShort = false; // the body's JSON stops before its end
    if (request->scanningBody) {
        cutShort = request->bodyScan.stoppedEarly();
        ScannedMessage message = takeScanned(request->bodyScan);
        request->bodyScan = JsonScan();
        if (message.valid) {
            body = message.text;
            messages.append(std::move(message));
        }
    } else {
        body = std::exchange(request->body, QByteArray());
        request->stream.end();
        for (ScannedMessage &message : request->stream.takeEvents()) {
            if (message.valid)
                messages.append(std::move(message));
        }
        request->stream = EventStreamParser();
    }
    bool valid = !messages.isEmpty();
    for (const ScannedMessage &message : std::as_const(messages))
        valid = valid && isJsonRpcMessage(message);
    if (!valid && cutShort && status >= 200 && status <= 299) {
        // Whole by its framing, yet its JSON stops early: a cut answer is no
        // answer, and says so.
        completeRelayed(request, QStringLiteral("Kyo's answer broke off: its JSON stops before its end."),
                        QJsonObject{{QStringLiteral("error_code"), QStringLiteral("kyo_unreachable")},
                                    {QStringLiteral("http_status"), status},
                                    {QStringLiteral("hint"), QStringLiteral("Try again.")}});
        return;
    }
    if (!valid && (!request->bodyBlank || status < 200 || status > 299)) {
        statusFailure(request, status, body);
        return;
    }
    if ((status < 200 || status > 299) && !request->isBatch && request->hasId && messages.size() == 1) {
        // An error the listener could not tie to the request (it answered
        // before reading its id, say) is still this request's answer.
        if (const std::optional<QJsonObject> error = nullIdError(messages.front(), status)) {
            markOnline(*request);
            const QJsonObject found = *error;
            const QString text = found.value(QStringLiteral("message")).toString();
            completeRelayed(request, text.isEmpty() ? QStringLiteral("Kyo answered HTTP %1.").arg(status) : text,
                            found.value(QStringLiteral("data")).toObject(),
                            found.value(QStringLiteral("code")).toInt());
            return;
        }
    }
    body = QByteArray(); // the messages are all that is written
    markOnline(*request);
    if (!request->isBatch && !request->hasId) {
        finishRequest(request);
        return;
    }
    for (ScannedMessage &message : messages) {
        writeRelayed(request, std::move(message));
        if (request->tooManyListenerRequests) {
            tooManyListenerRequests(request, nullptr);
            return;
        }
    }
    completeWithoutAnswer(request);
}

void McpBridge::endStream(const PendingPtr &request, QNetworkReply *reply)
{
    // The events have been written as they came; what is left ends the stream.
    const QByteArray rest = reply->readAll();
    if (!isBlank(rest))
        request->streamHadData = true;
    request->stream.feed(rest);
    const bool dropped = brokeOff(reply);
    // A stream that broke off leaves its last event unfinished: it is not
    // passed on.
    if (!dropped)
        request->stream.end();
    deliverEvents(request);
    if (!request->sawValid) {
        if (dropped) {
            transportFailure(request, reply);
            return;
        }
        if (request->streamHadData) {
            statusFailure(request, httpStatus(reply), QByteArray());
            return;
        }
        markOnline(*request);
    }
    if (!request->isBatch && !request->hasId) {
        finishRequest(request);
        return;
    }
    if (dropped) {
        transportFailure(request, reply);
        return;
    }
    completeWithoutAnswer(request);
}

} // namespace KyoCliMcp

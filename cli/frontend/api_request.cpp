#include "frontend/api_request.h"

#include "account/account_services.h"
#include "frontend/cli_streams.h"
#include "frontend/download_file.h"
#include "frontend/one_shot_body.h"
#include "http/http_access_manager.h"
#include "http/http_reply.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSysInfo>
#include <QTimer>

#include <cctype>
#include <mutex>

namespace kyo {

ApiResponse &ApiResponse::operator=(ApiResponse &&other) noexcept
{
    status = other.status;
    tooLarge = other.tooLarge;
    pathRefused = other.pathRefused;
    notStored = other.notStored;
    replyUnusable = other.replyUnusable;
    proxyFailed = other.proxyFailed;
    tlsFailed = other.tlsFailed;
    timedOutMidReply = other.timedOutMidReply;
    body.swap(other.body);
    errorText.swap(other.errorText);
    contentDisposition.swap(other.contentDisposition);
    retryAfter.swap(other.retryAfter);
    contentType.swap(other.contentType);
    bodyStorage.swap(other.bodyStorage);
    return *this;
}

namespace {

bool isPlatformCharacter(QChar ch)
{
    const char16_t u = ch.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_'
        || u == '.' || u == '+' || u == '-';
}

const QString &machinePlatformText()
{
    static std::once_flag once;
    static QString text;
    std::call_once(once, [] {
        text = platformDescription(QSysInfo::productType(), QSysInfo::productVersion(),
                                   QSysInfo::prettyProductName(), QSysInfo::kernelType(),
                                   QSysInfo::kernelVersion());
    });
    return text;
}

// The User-Agent's container test: only KYO_CONTAINER set to "1" counts
// (the installation id has a wider test, installationInContainer).
bool userAgentInContainer()
{
    return qgetenv("KYO_CONTAINER") == "1";
}

int defaultPort(const QUrl &url)
{
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

bool changesSomething(const QString &method)
{
    return method != QLatin1String("GET");
}

// Reading requests share one manager for the life of the application, so
// that a run of polls does not start a network thread per request; a
// request that changes something gets a manager of its own.
QNetworkAccessManager *sharedReadingManager()
{
    static QPointer<QNetworkAccessManager> manager;
    if (!manager && QCoreApplication::instance())
        manager = new HttpAccessManager(QCoreApplication::instance());
    return manager.data();
}

bool knownMethod(const QString &method)
{
    return method == QLatin1String("GET") || method == QLatin1String("DELETE") || method == QLatin1String("PUT")
        || method == QLatin1String("POST") || method == QLatin1String("PATCH");
}

QNetworkReply *startRequest(QNetworkAccessManager &manager, QNetworkRequest request, const QString &method,
                            const QByteArray &body)
{
    if (!changesSomething(method))
        return manager.get(request);
    request.setHeader(QNetworkRequest::ContentLengthHeader, qint64(body.size()));
    request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto *device = new OneShotBody(body);
    QNetworkReply *reply = manager.sendCustomRequest(request, method.toLatin1(), device);
    device->setParent(reply);
    return reply;
}

// What is wrong with a body whose framing was whole, as far as its JSON
// shows: a sentence, or empty when nothing is. A JSON body cut short stops
// inside its top-level object or array (a body without a Content-Type is
// read as the API's JSON, so it is looked at too); a 2xx answer typed as
// JSON but empty holds no answer.
// Where a body's first character other than white space stands (its size
// when there is none), found without a copy of a large body.
qsizetype firstNonSpace(const QByteArray &body)
{
    qsizetype first = 0;
    while (first < body.size() && std::isspace(static_cast<unsigned char>(body.at(first))))
        ++first;
    return first;
}

QString jsonProblem(const QByteArray &contentType, int status, const QByteArray &body)
{
    const bool typedJson = contentType.toLower().contains("json");
    if ((contentType.trimmed().isEmpty() || typedJson) && detail::jsonEndsEarly(body))
        return QStringLiteral("The reply broke off before all of it arrived (its JSON stops early).");
    if (typedJson && status >= 200 && status <= 299 && status != 204 && firstNonSpace(body) == body.size())
        return QStringLiteral("The reply was empty, though it was to hold JSON.");
    return {};
}

// Why a reply that failed after its status line is unusable: the reader's
// sentence about its framing, or the break that cut it short.
QString failureText(const QNetworkReply *reply)
{
    if (reply->error() == QNetworkReply::ProtocolFailure)
        return reply->errorString() + QLatin1Char('.');
    return QStringLiteral("The reply broke off before all of it arrived (%1).").arg(reply->errorString());
}

// Runs a local event loop until the reply finishes or timeoutMs passes.
bool waitForReply(QNetworkReply *reply, int timeoutMs)
{
    if (reply->isFinished())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    return reply->isFinished();
}

void pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

namespace {

// Why the URL's path would reach another path than its ids name: a
// segment of "." or ".." (the network layer folds such steps away), or an
// empty or blank segment after the first "/" (where an id was left empty,
// the path names the list, or another item's path). Empty when neither.
QString pathProblem(const QUrl &url)
{
    const QStringList segments = url.path(QUrl::FullyEncoded).split(QLatin1Char('/'));
    if (segments.contains(QStringLiteral(".")) || segments.contains(QStringLiteral("..")))
        return QStringLiteral("An id of \".\" or \"..\" can't be sent to Kyo: in an address it is a step within the "
                              "path and would name something else. Nothing was sent.");
    for (qsizetype i = 1; i < segments.size(); ++i) {
        if (QUrl::fromPercentEncoding(segments.at(i).toLatin1()).trimmed().isEmpty())
            return QStringLiteral("An empty or blank id can't be sent to Kyo: in an address it would name something "
                                  "else. Nothing was sent.");
    }
    return {};
}

} // namespace

bool hasControlCharacter(const QByteArray &bytes)
{
    for (const char ch : bytes) {
        if ((ch >= 0 && ch < 0x20) || ch == 0x7f)
            return true;
    }
    return false;
}

bool isAccountEndpointUrl(const QUrl &url)
{
    const QUrl endpoint(accessEndpointUrl());
    if (!endpoint.isValid() || endpoint.host().isEmpty())
        return false;
    if (url.scheme().compare(endpoint.scheme(), Qt::CaseInsensitive) != 0)
        return false;
    if (url.host().compare(endpoint.host(), Qt::CaseInsensitive) != 0)
        return false;
    if (defaultPort(url) != defaultPort(endpoint))
        return false;
    QString base = endpoint.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.isEmpty())
        return true;
    const QString path = url.path();
    return path == base || path.startsWith(base + QLatin1Char('/'));
}

namespace detail {

bool jsonEndsEarly(const QByteArray &body)
{
    // Only a body that begins as an object or array is copied and parsed (a
    // large result of another kind is not read twice).
    const qsizetype first = firstNonSpace(body);
    if (first == body.size() || (body.at(first) != '{' && body.at(first) != '['))
        return false;
    const QByteArray text = body.trimmed();
    QJsonParseError error;
    QJsonDocument::fromJson(text, &error);
    // A literal cut short (tr, fals) is reported a few bytes before the end.
    return error.error != QJsonParseError::NoError && error.error != QJsonParseError::GarbageAtEnd
        && error.offset >= text.size() - 5;
}

namespace {

// Collects a reply's body as it arrives: into the response (bounded) or,
// for a 2xx answer with a sink, into the sink.
struct BodyReader {
    ApiResponse &response;
    const ApiBodySink *sink;
    bool toSink = false;
    bool sinkRefused = false;
    qint64 received = 0;

    static int statusOf(QNetworkReply *reply)
    {
        const QVariant attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        return attribute.isValid() ? attribute.toInt() : 0;
    }

    void decide(QNetworkReply *reply)
    {
        const int status = statusOf(reply);
        if (status == 0 || response.tooLarge)
            return;
        toSink = sink && status >= 200 && status <= 299;
        if (!toSink) {
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (length.isValid() && length.toLongLong() > apiReplyBodyLimit)
                refuseTooLarge(reply);
        }
    }

    void refuseTooLarge(QNetworkReply *reply)
    {
        response.tooLarge = true;
        response.body.clear();
        stop(reply);
    }

    // Aborting inside the reply's own signal upsets Qt; stop from the loop.
    static void stop(QNetworkReply *reply)
    {
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    }

    void read(QNetworkReply *reply)
    {
        decide(reply);
        if (response.tooLarge || sinkRefused)
            return;
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty())
            return;
        received += chunk.size();
        if (toSink) {
            if (!(*sink)(chunk)) {
                sinkRefused = true;
                stop(reply);
            }
            return;
        }
        if (response.body.size() + chunk.size() > apiReplyBodyLimit) {
            refuseTooLarge(reply);
            return;
        }
        response.body.append(chunk);
    }
};

} // namespace

ApiResponse sendApiRequestWithTimeout(const QString &method, const QUrl &url, const QByteArray &key,
                                      const QByteArray &body, const HeaderList &extraHeaders,
                                      int timeoutMs, const ApiBodySink *sink)
{
    ApiResponse response;
    if (!knownMethod(method)) {
        response.errorText = QStringLiteral("Unsupported HTTP method");
        return response;
    }
    if (const QString problem = pathProblem(url); !problem.isEmpty()) {
        response.pathRefused = true;
        response.errorText = problem;
        return response;
    }
    bool headerBroken = hasControlCharacter(key);
    for (const auto &header : extraHeaders)
        headerBroken = headerBroken || hasControlCharacter(header.first) || hasControlCharacter(header.second);
    if (headerBroken) {
        response.errorText = QStringLiteral("A header value holds a line break or another control character, so "
                                            "the request was not sent.");
        return response;
    }
    HttpAccessManager ownManager;
    QNetworkAccessManager *shared = changesSomething(method) ? nullptr : sharedReadingManager();
    QNetworkAccessManager &manager = shared ? *shared : ownManager;
    QNetworkRequest request(url);

    QString platform;
    bool inContainer = false;
    if (userAgentInContainer()) {
        platform = QStringLiteral("Linux");
        inContainer = true;
    } else {
        platform = machinePlatformText();
    }
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      userAgentText(applicationVersion(), platform, clientKind.load(), inContainer));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader("Accept", "application/json");
    // Replies come uncompressed: kyo-cli does not decompress, and an
    // uncompressed body is checked against its framing as it is.
    request.setRawHeader("Accept-Encoding", "identity");
    const bool accountEndpoint = isAccountEndpointUrl(url);
    // Only a reading request to the API follows redirects, and only to the
    // same origin. Qt's following can send a changing request twice, and
    // would carry the account endpoint's credential headers to another
    // path; those requests get the redirect itself as their answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         changesSomething(method) || accountEndpoint ? QNetworkRequest::ManualRedirectPolicy
                                                                     : QNetworkRequest::SameOriginRedirectPolicy);
    if (!key.isEmpty())
        request.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + key);
    bool asksForRange = false;
    for (const auto &header : extraHeaders) {
        request.setRawHeader(header.first, header.second);
        asksForRange = asksForRange || header.first.compare("Range", Qt::CaseInsensitive) == 0;
    }

    bool resent = false;
    for (;;) {
        response = ApiResponse();
        BodyReader reader{response, sink};
        QNetworkReply *reply = startRequest(manager, request, method, body);
        // Bounded buffering: the reader reads ahead only this far before
        // the body is taken.
        reply->setReadBufferSize(qint64(1) << 20);
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&reader, reply] { reader.decide(reply); });
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [&reader, reply] { reader.read(reply); });
        auto *own = dynamic_cast<HttpReply *>(reply);
        if (!waitForReply(reply, timeoutMs)) {
            // What came may tell that an HTTP proxy answered itself: its
            // answer is then the result.
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            if (own)
                own->stopWaiting(apiRequestTimeoutMs / 1000);
        }
        if (!reply->isFinished()) {
            // A proxy that never opened the way is blamed, not Kyo.
            const QString stalled = own ? own->proxyStalled(apiRequestTimeoutMs / 1000) : QString();
            const bool began = own && own->replyBegan();
            reply->abort();
            delete reply;
            response = ApiResponse();
            response.errorText = stalled.isEmpty() ? QStringLiteral("Request timed out after 30 seconds") : stalled;
            response.proxyFailed = !stalled.isEmpty();
            response.timedOutMidReply = stalled.isEmpty() && began;
            return response;
        }
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        reader.read(reply);
        response.status = BodyReader::statusOf(reply);
        const QNetworkReply::NetworkError error = reply->error();
        // An answer that broke off, even before its status, is an answer.
        const bool brokeOff = reply->attribute(HttpReply::brokeOffAttribute).toBool();
        const bool closedUnanswered =
            !brokeOff && (error == QNetworkReply::RemoteHostClosedError || error == QNetworkReply::ContentReSendError);
        if (!resent && response.status == 0 && closedUnanswered && accountEndpoint
            && (reply->url().host() == QLatin1String("127.0.0.1")
                || reply->url().host() == QLatin1String("localhost"))
            && qgetenv("KYO_ACCESS_TEST_CLOSED_AS_UNSTARTED") == "1") {
            resent = true;
            delete reply;
            pause(400);
            continue;
        }
        response.contentDisposition = reply->rawHeader("Content-Disposition");
        response.retryAfter = reply->rawHeader("Retry-After");
        response.contentType = reply->rawHeader("Content-Type");
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
        const bool encoded = !encoding.isEmpty() && encoding != "identity";
        const bool answered = response.status >= 200 && response.status <= 299;
        // What makes an answer's body unusable; the status line still counts
        // for an answer other than 2xx.
        QString bodyProblem;
        if (response.status != 0 && !response.tooLarge && !reader.sinkRefused) {
            if (encoded)
                bodyProblem = QStringLiteral("The reply came compressed (%1), which kyo-cli did not ask for.")
                                  .arg(QString::fromLatin1(encoding));
            else if (response.status == 206 && !asksForRange)
                bodyProblem = QStringLiteral("The reply holds only part of the content (206 Partial Content), though "
                                             "kyo-cli asked for all of it.");
            else if (error != QNetworkReply::NoError)
                bodyProblem = failureText(reply);
            else if (!reader.toSink)
                bodyProblem = jsonProblem(response.contentType, response.status, response.body);
        }
        if (response.tooLarge) {
            response.status = 0;
            response.errorText = QStringLiteral("The reply is larger than 64 MiB.");
        } else if (reader.sinkRefused) {
            response.status = 0;
            response.errorText = QStringLiteral("The reply could not be stored as it arrived.");
        } else if (error == QNetworkReply::ContentReSendError && response.status == 0) {
            // Qt reports this error also for a 307 or 308 to a request whose
            // body it cannot send again; with that status, the redirect is
            // the answer and goes on below.
            response.errorText = QStringLiteral("The connection closed before an answer came; kyo-cli did not "
                                                "send the request again.");
        } else if (!bodyProblem.isEmpty() && answered) {
            response.status = 0;
            response.errorText = bodyProblem;
            response.replyUnusable = true;
        } else if (!bodyProblem.isEmpty()) {
            response.body.clear();
        } else if ((error == QNetworkReply::ProtocolFailure || brokeOff) && response.status == 0) {
            // A head kyo-cli does not read (too long, not HTTP), or one that
            // broke off.
            response.errorText = failureText(reply);
            response.replyUnusable = true;
        } else if (error != QNetworkReply::NoError && response.status == 0) {
            response.errorText = reply->errorString();
            response.proxyFailed = error >= QNetworkReply::ProxyConnectionRefusedError
                && error <= QNetworkReply::UnknownProxyError;
            response.tlsFailed = error == QNetworkReply::SslHandshakeFailedError;
        }
        if (response.status == 0)
            response.body.clear();
        delete reply;
        return response;
    }
}

} // namespace detail

ApiResponse sendApiRequest(const QString &method, const QUrl &url, const QByteArray &key,
                           const QByteArray &body, const HeaderList &extraHeaders)
{
    return detail::sendApiRequestWithTimeout(method, url, key, body, extraHeaders, apiRequestTimeoutMs);
}

void sendApiRequestToSink(ApiResponse &response, const ApiBodySink &sink, const QString &method,
                          const QUrl &url, const QByteArray &key, const QByteArray &body,
                          const HeaderList &extraHeaders)
{
    response = detail::sendApiRequestWithTimeout(method, url, key, body, extraHeaders, apiRequestTimeoutMs,
                                                 &sink);
}

void sendResultRequest(ApiResponse &response, const QUrl &url, const QByteArray &key)
{
    auto file = std::make_shared<DownloadFile>();
    if (!file->open(QDir::tempPath())) {
        // Without a temporary file the body is held in memory as usual.
        response = sendApiRequest(QStringLiteral("GET"), url, key);
        return;
    }
    const ApiBodySink sink = [&file](const QByteArray &chunk) { return file->append(chunk); };
    sendApiRequestToSink(response, sink, QStringLiteral("GET"), url, key);
    if (file->error().isEmpty() && response.status >= 200 && response.status <= 299 && file->size() > 0)
        response.body = file->content();
    if (!file->error().isEmpty()) {
        // The failure is this machine's, not the server's.
        response.status = 0;
        response.body.clear();
        response.notStored = true;
        response.errorText = file->error();
        return;
    }
    if (file->size() > 0)
        response.bodyStorage = file;
    // A result is judged as any other body: JSON that stops early, or an
    // empty one where JSON was due, is no result.
    if (response.status >= 200 && response.status <= 299) {
        if (const QString problem = jsonProblem(response.contentType, response.status, response.body);
            !problem.isEmpty()) {
            response.status = 0;
            response.body.clear();
            response.bodyStorage.reset();
            response.errorText = problem;
            response.replyUnusable = true;
        }
    }
}

void sendApiRequest(ApiResponse &response, const QString &method, const QUrl &url,
                    const QByteArray &key, const QByteArray &body, const HeaderList &extraHeaders)
{
    response = sendApiRequest(method, url, key, body, extraHeaders);
}

ApiResponse sendJsonRequest(const ApiTarget &target, const QString &method, const QString &path,
                            const QJsonObject &object)
{
    const QByteArray body = object.isEmpty() ? QByteArray()
                                             : QJsonDocument(object).toJson(QJsonDocument::Compact);
    const QUrl url(target.baseUrl + path, QUrl::TolerantMode);
    return sendApiRequest(method, url, target.apiKey, body, {});
}

QString cleanDescriptionText(const QString &text, int limit)
{
    QString filtered;
    filtered.reserve(text.size());
    for (const QChar ch : text)
        filtered.append(isPlatformCharacter(ch) ? ch : QLatin1Char(' '));
    filtered = filtered.simplified();
    if (filtered.size() > limit) {
        QString cut = filtered.left(limit + 1);
        const qsizetype blank = cut.lastIndexOf(QLatin1Char(' '));
        cut = blank >= 1 ? cut.left(blank) : filtered.left(limit);
        filtered = cut.trimmed();
    }
    return filtered;
}

QString userAgentText(const QString &version, const QString &platform, int kind, bool inContainer)
{
    QString cleanVersion;
    for (const QChar ch : version.trimmed()) {
        const char16_t u = ch.unicode();
        if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.'
            || u == '+' || u == '-')
            cleanVersion.append(ch);
    }
    cleanVersion = cleanVersion.left(32);
    if (cleanVersion.isEmpty())
        cleanVersion = QStringLiteral("0");
    QString cleanPlatform = cleanDescriptionText(platform, 40);
    if (cleanPlatform.isEmpty())
        cleanPlatform = QStringLiteral("Linux");
    const QString kindWord = kind == ClientKindServer ? QStringLiteral("server")
        : kind == ClientKindCli                       ? QStringLiteral("cli")
                                                      : QStringLiteral("desktop");
    return QStringLiteral("Kyo/%1 (%2; %3%4)")
        .arg(cleanVersion, cleanPlatform, kindWord,
             inContainer ? QStringLiteral("; docker") : QString());
}

QString platformDescription(const QString &productType, const QString &productVersion,
                            const QString &prettyName, const QString &kernelType,
                            const QString &kernelVersion)
{
    const QString type = productType.trimmed().toLower();
    const QString version = productVersion.trimmed();
    QString pretty;
    {
        int depth = 0;
        for (const QChar ch : prettyName.trimmed()) {
            if (ch == QLatin1Char('(')) {
                if (depth == 0)
                    pretty.append(QLatin1Char(' '));
                ++depth;
            } else if (ch == QLatin1Char(')')) {
                if (depth > 0)
                    --depth;
            } else if (depth == 0) {
                pretty.append(ch);
            }
        }
        pretty = pretty.simplified();
    }

    QString candidate;
    if (type == QLatin1String("windows")) {
        const qsizetype at = pretty.indexOf(QLatin1String(" Version "), 0, Qt::CaseInsensitive);
        const QString base = at >= 0 ? pretty.left(at) : pretty;
        if (base.startsWith(QLatin1String("Windows"), Qt::CaseInsensitive)) {
            candidate = base;
        } else {
            const QString major = version.section(QLatin1Char('.'), 0, 0);
            candidate = major.isEmpty() ? QStringLiteral("Windows") : QStringLiteral("Windows ") + major;
        }
    } else if (type == QLatin1String("macos") || type == QLatin1String("osx")) {
        const QStringList parts = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
        QString shortVersion;
        if (!parts.isEmpty()) {
            shortVersion = parts.at(0);
            if (parts.at(0) == QLatin1String("10") && parts.size() > 1)
                shortVersion += QLatin1Char('.') + parts.at(1);
        }
        candidate = shortVersion.isEmpty() ? QStringLiteral("macOS") : QStringLiteral("macOS ") + shortVersion;
    } else {
        const QString kv = kernelVersion.trimmed();
        QStringList words;
        if (kv.isEmpty() || !prettyName.contains(kv))
            words = pretty.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        words.removeAll(QStringLiteral("GNU/Linux"));
        if (!version.isEmpty() && !words.isEmpty()) {
            for (qsizetype i = 0; i < words.size(); ++i) {
                if (words.at(i) == version || words.at(i).startsWith(version + QLatin1Char('.'))) {
                    words = words.mid(0, i);
                    words.append(version);
                    break;
                }
            }
        }
        candidate = words.join(QLatin1Char(' '));
    }
    const QString cleaned = cleanDescriptionText(candidate, 40);
    if (!cleaned.isEmpty())
        return cleaned;

    const QString kt = kernelType.trimmed().toLower();
    if (type == QLatin1String("windows") || kt == QLatin1String("winnt"))
        return QStringLiteral("Windows");
    if (type == QLatin1String("macos") || type == QLatin1String("osx") || kt == QLatin1String("darwin"))
        return QStringLiteral("macOS");
    if (kt == QLatin1String("linux") || kt.isEmpty())
        return QStringLiteral("Linux");
    const QString kernelText = cleanDescriptionText(kt, 40);
    return kernelText.isEmpty() ? QStringLiteral("Linux") : kernelText;
}

} // namespace kyo

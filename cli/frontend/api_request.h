// The one synchronous HTTP request function of kyo-cli and its User-Agent.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QJsonObject;

namespace kyo {

// The result of one HTTP request. status is 0 when no HTTP answer arrived;
// errorText is set only then.
struct ApiResponse {
    int status = 0;
    QByteArray body;
    QString errorText;
    QByteArray contentDisposition;
    QByteArray retryAfter;
    QByteArray contentType;
    // The body was larger than apiReplyBodyLimit and was not read to its
    // end; status is then 0 and errorText says so.
    bool tooLarge = false;
    // The address held an id that would make it name another path: "." or
    // ".." (which HTTP folds into the path, ".." naming the level above), or
    // an empty or blank one (naming the list instead of one item). Nothing
    // was sent; errorText says so.
    bool pathRefused = false;
    // The answer arrived but could not be kept on this machine (a full or
    // failing temporary folder); status is 0 and errorText says why.
    bool notStored = false;
    // A reply came but could not be used (a head or framing kyo-cli does not
    // read, a body cut short or compressed, only part of the content, JSON
    // that stops early); status is 0 and errorText says what was wrong.
    bool replyUnusable = false;
    // The proxy chosen for the URL could not be used or failed; status is 0
    // and errorText says why.
    bool proxyFailed = false;
    // The TLS handshake failed (a certificate refused, among others): Kyo's
    // address answered, so starting Kyo is no remedy. status is 0.
    bool tlsFailed = false;
    // Time ran out after part of a reply had arrived (errorText is the
    // time-out's): something answered at Kyo's address, so starting Kyo is
    // no remedy. status is 0.
    bool timedOutMidReply = false;
    // Keeps a file-backed body readable (sendResultRequest); empty otherwise.
    std::shared_ptr<void> bodyStorage;

    ApiResponse() = default;
    ApiResponse(const ApiResponse &) = delete;
    ApiResponse &operator=(const ApiResponse &) = delete;
    ApiResponse(ApiResponse &&) noexcept = default;
    // Copies the status and exchanges the other members with the source, so
    // that a polling caller can reuse one record.
    ApiResponse &operator=(ApiResponse &&other) noexcept;
    ~ApiResponse() = default;
};

// A base URL and an API key, passed together; both must outlive the call.
struct ApiTarget {
    const QString &baseUrl;
    const QByteArray &apiKey;
};

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

inline constexpr int apiRequestTimeoutMs = 30000;
// Reply bodies held in memory stop here (streamed bodies have no limit).
inline constexpr qint64 apiReplyBodyLimit = qint64(64) * 1024 * 1024;

// Receives the body of a 2xx answer piece by piece as it arrives; returns
// false to stop the transfer (the request then fails).
using ApiBodySink = std::function<bool(const QByteArray &chunk)>;

ApiResponse sendApiRequest(const QString &method, const QUrl &url, const QByteArray &key,
                           const QByteArray &body = {}, const HeaderList &extraHeaders = {});
void sendApiRequest(ApiResponse &response, const QString &method, const QUrl &url,
                    const QByteArray &key, const QByteArray &body = {},
                    const HeaderList &extraHeaders = {});
// Like sendApiRequest, but the body of a 2xx answer goes to sink as it
// arrives, without a size limit, and response.body stays empty; any other
// answer's body is kept in response.body. When the transfer fails or is cut
// short, the response has status 0 and whatever the sink received is to be
// thrown away.
void sendApiRequestToSink(ApiResponse &response, const ApiBodySink &sink, const QString &method,
                          const QUrl &url, const QByteArray &key, const QByteArray &body = {},
                          const HeaderList &extraHeaders = {});
// GET of a job result: a 2xx body goes to a temporary file as it arrives,
// without the 64 MiB limit of bodies held in memory, and response.body then
// reads that file through a memory map that the response keeps open.
void sendResultRequest(ApiResponse &response, const QUrl &url, const QByteArray &key);
ApiResponse sendJsonRequest(const ApiTarget &target, const QString &method, const QString &path,
                            const QJsonObject &object);

QString userAgentText(const QString &version, const QString &platform, int kind, bool inContainer);
QString platformDescription(const QString &productType, const QString &productVersion,
                            const QString &prettyName, const QString &kernelType,
                            const QString &kernelVersion);
QString cleanDescriptionText(const QString &text, int limit);

// Whether bytes hold a control character (a line break among them), which
// would end an HTTP header early and start another.
bool hasControlCharacter(const QByteArray &bytes);

// Whether url lies under the account endpoint (accessEndpointUrl).
bool isAccountEndpointUrl(const QUrl &url);

namespace detail {
// Whether a body that begins as a JSON object or array stops before its end
// (the parser ran out of text), as one cut short does.
bool jsonEndsEarly(const QByteArray &body);
// sendApiRequest with another time-out, for tests of the time-out path.
ApiResponse sendApiRequestWithTimeout(const QString &method, const QUrl &url, const QByteArray &key,
                                      const QByteArray &body, const HeaderList &extraHeaders,
                                      int timeoutMs, const ApiBodySink *sink = nullptr);
} // namespace detail

} // namespace kyo

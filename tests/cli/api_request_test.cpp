#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "http/http_reply.h"

#include "standin_process.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "gzip_bytes.h"

#include <cstdlib>
#include <iterator>

using namespace kyo;

namespace {
QJsonObject rule(int status, const QString &body = QString())
{
    return QJsonObject{{"status", status}, {"body", body}};
}
} // namespace

TEST(ApiRequest, HeadersBodyAndStatus)
{
    clientKind.store(ClientKindCli);
    QJsonObject reply = rule(201, "{\"ok\":true}");
    reply["headers"] = QJsonObject{{"Content-Disposition", "attachment; filename=\"a.srt\""},
                                   {"Retry-After", "7"}};
    StandInProcess server({reply});
    ApiResponse response = sendApiRequest("POST", QUrl(server.url("/v1/x?y=%2F")), "k3y", "{\"a\":1}",
                                          {{"X-One", "1"}, {"X-One", "2"}});
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, "{\"ok\":true}");
    EXPECT_TRUE(response.errorText.isEmpty());
    EXPECT_EQ(response.contentDisposition, "attachment; filename=\"a.srt\"");
    EXPECT_EQ(response.retryAfter, "7");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    const QJsonObject &request = requests.first();
    EXPECT_EQ(request.value("method").toString(), "POST");
    EXPECT_EQ(request.value("target").toString(), "/v1/x?y=%2F");
    EXPECT_EQ(StandInProcess::header(request, "Authorization"), "Bearer k3y");
    EXPECT_EQ(StandInProcess::header(request, "Content-Type"), "application/json");
    EXPECT_EQ(StandInProcess::header(request, "Accept"), "application/json");
    EXPECT_EQ(StandInProcess::header(request, "X-One"), "2");
    EXPECT_TRUE(QRegularExpression("^Kyo/4\\.0\\.18-beta\\.1 \\([A-Za-z0-9_.+ -]+; cli\\)$")
                    .match(QString::fromUtf8(StandInProcess::header(request, "User-Agent")))
                    .hasMatch())
        << StandInProcess::header(request, "User-Agent").constData();
    EXPECT_EQ(StandInProcess::body(request), "{\"a\":1}");
}

TEST(ApiRequest, EmptyKeyEmptyBodyAndContainer)
{
    qputenv("KYO_CONTAINER", "1");
    StandInProcess server({rule(200), rule(200), rule(200)});
    const QString base = server.url("/v1");
    const QByteArray key;
    EXPECT_EQ(sendJsonRequest(ApiTarget{base, key}, "POST", "/jobs", QJsonObject()).status, 200);
    EXPECT_EQ(sendApiRequest("GET", QUrl(server.url("/v1/health")), {}).status, 200);
    EXPECT_EQ(sendApiRequest("PATCH", QUrl(server.url("/v1/p")), "k", "{}").status, 200);
    qunsetenv("KYO_CONTAINER");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_FALSE(StandInProcess::hasHeader(requests[0], "Authorization"));
    EXPECT_EQ(StandInProcess::header(requests[0], "Content-Length"), "0");
    EXPECT_EQ(StandInProcess::header(requests[0], "Content-Type"), "application/json");
    EXPECT_EQ(StandInProcess::header(requests[1], "Content-Type"), "application/json");
    EXPECT_EQ(StandInProcess::header(requests[1], "User-Agent"), "Kyo/4.0.18-beta.1 (Linux; cli; docker)");
    EXPECT_EQ(requests[2].value("method").toString(), "PATCH");
    EXPECT_EQ(StandInProcess::body(requests[2]), "{}");
}

TEST(ApiRequest, UnsupportedMethodAndUnreachable)
{
    ApiResponse response = sendApiRequest("patch", QUrl("http://127.0.0.1:1/v1"), {});
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.errorText, "Unsupported HTTP method");
    response = sendApiRequest("GET", QUrl("http://127.0.0.1:1/v1"), {});
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.errorText.isEmpty());
    response = sendApiRequest("GET", QUrl("127.0.0.1:1/v1", QUrl::TolerantMode), {});
    EXPECT_EQ(response.status, 0);
    EXPECT_FALSE(response.errorText.isEmpty());
}

TEST(ApiRequest, HeaderValuesWithControlCharactersAreNotSent)
{
    StandInProcess server({rule(200), rule(200), rule(200)});
    const QUrl url(server.url("/v1/health"));
    EXPECT_EQ(sendApiRequest("GET", url, "k\r\nX-Extra: 1").status, 0);
    EXPECT_EQ(sendApiRequest("DELETE", url, "k", {}, {{"X-Kyo-Person-Credential", "c\nX-Extra: 1"}}).status, 0);
    EXPECT_EQ(sendApiRequest("GET", url, QByteArray("k\0", 2)).status, 0);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(sendApiRequest("GET", url, "k\xc3\xa9").status, 200);
}

TEST(ApiRequest, TimeOut)
{
    QJsonObject slow = rule(200, "late");
    slow["delay"] = 3;
    StandInProcess server({slow});
    QElapsedTimer timer;
    timer.start();
    const ApiResponse response =
        detail::sendApiRequestWithTimeout("GET", QUrl(server.url("/v1/health")), {}, {}, {}, 300);
    EXPECT_LT(timer.elapsed(), 2500);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(response.body.isEmpty());
    EXPECT_EQ(response.errorText, "Request timed out after 30 seconds");
}

namespace {
// A proxy on loopback that answers each piece of what it is sent with the
// next of answers (none once they run out) and never opens a way; got holds
// all it was sent.
class StallingProxy {
public:
    explicit StallingProxy(QList<QByteArray> answers) : answers(std::move(answers))
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *peer = server.nextPendingConnection()) {
                QObject::connect(peer, &QTcpSocket::readyRead, peer, [this, peer] {
                    got += peer->readAll();
                    if (!this->answers.isEmpty())
                        peer->write(this->answers.takeFirst());
                });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    QByteArray got;

private:
    QTcpServer server;
    QList<QByteArray> answers;
};

// Sets one proxy variable for the process, the others unset, until the end
// of the scope.
class ProxyEnvironment {
public:
    explicit ProxyEnvironment(const QByteArray &allProxy)
    {
        for (const char *name : names) {
            saved.append(qgetenv(name));
            had.append(qEnvironmentVariableIsSet(name));
            qunsetenv(name);
        }
        qputenv("all_proxy", allProxy);
    }
    ~ProxyEnvironment()
    {
        for (int i = 0; i < int(std::size(names)); ++i) {
            if (had[i])
                qputenv(names[i], saved[i]);
            else
                qunsetenv(names[i]);
        }
    }

private:
    static constexpr const char *names[] = {"all_proxy", "ALL_PROXY", "http_proxy", "HTTP_PROXY",
                                            "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"};
    QList<QByteArray> saved;
    QList<bool> had;
};
} // namespace

TEST(ApiRequest, AProxyThatNeverOpensTheWayIsBlamedWhenTimeRunsOut)
{
    const QByteArray halfReply = QByteArray("\x05\x00\x00\x03\xff", 5) + QByteArray(100, 'n');
    const struct {
        const char *what;
        const char *scheme; // of the proxy
        const char *url;
        QList<QByteArray> answers;
        const char *blamed; // the way named; empty: the plain time-out
    } rows[] = {
        {"SOCKS5, no answer", "socks5h", "https://kyo.test:9443/v1/health", {}, "kyo.test:9443"},
        {"SOCKS5, half a reply", "socks5h", "http://kyo.test:9080/v1/health", {QByteArray("\x05\x00", 2), halfReply},
         "kyo.test:9080"},
        {"SOCKS5, the choice cut", "socks5h", "http://kyo.test:9080/v1/health", {QByteArray("\x05", 1)},
         "kyo.test:9080"},
        {"HTTP tunnel, half a head", "http", "https://kyo.test:9443/v1/health",
         {"HTTP/1.1 200 Connection established\r\n"}, "kyo.test:9443"},
        // A plain request goes to an HTTP proxy whole: its silence may be
        // the target's.
        {"HTTP, a plain request", "http", "http://kyo.test:9080/v1/health", {}, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        StallingProxy proxy(row.answers);
        const QByteArray address = QByteArray(row.scheme) + "://127.0.0.1:" + QByteArray::number(proxy.port());
        ProxyEnvironment environment(address);
        QElapsedTimer timer;
        timer.start();
        const ApiResponse response =
            detail::sendApiRequestWithTimeout("GET", QUrl(row.url), "s3cret-key", {}, {}, 500);
        EXPECT_LT(timer.elapsed(), 5000);
        EXPECT_EQ(response.status, 0);
        if (*row.blamed) {
            EXPECT_EQ(response.errorText, QStringLiteral("The proxy that all_proxy names (%1) did not open the way to "
                                                         "%2 within 30 seconds.")
                                              .arg(QString::fromLatin1(address), QLatin1String(row.blamed)));
            EXPECT_TRUE(response.proxyFailed);
            // The key never went to a proxy that did not open the way.
            EXPECT_FALSE(proxy.got.contains("s3cret-key")) << proxy.got.toHex().constData();
        } else {
            EXPECT_EQ(response.errorText, "Request timed out after 30 seconds");
            EXPECT_FALSE(response.proxyFailed);
        }
    }
}

namespace {
// A peer on loopback that answers the first bytes of each connection with
// answer, then closes when close is set and otherwise stays silent; got
// holds all it was sent.
class AnsweringPeer {
public:
    AnsweringPeer(QByteArray answer, bool close) : answer(std::move(answer)), close(close)
    {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            while (QTcpSocket *peer = server.nextPendingConnection()) {
                QObject::connect(peer, &QTcpSocket::readyRead, peer, [this, peer] {
                    const bool first = peer->property("answered").isNull();
                    got += peer->readAll();
                    if (!first)
                        return;
                    peer->setProperty("answered", true);
                    peer->write(this->answer);
                    if (this->close)
                        peer->disconnectFromHost();
                });
            }
        });
    }
    quint16 port() const { return server.serverPort(); }
    QByteArray got;

private:
    QTcpServer server;
    QByteArray answer;
    bool close;
};

QByteArray framed(const QByteArray &head, const QByteArray &body)
{
    return head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// The first count bytes of body after a head that announces all of it.
QByteArray part(const QByteArray &head, const QByteArray &body, qsizetype count)
{
    return framed(head, body).chopped(body.size() - count);
}

} // namespace

TEST(ApiRequest, WhoseAnswerAPlainRequestGetsThroughAnHttpProxy)
{
    const QByteArray refusal = R"({"error":"Invalid API key","error_code":"unauthorized"})";
    const QByteArray longJson = "{\"error\":\"" + QByteArray(100000, 'x') + "\"}";
    const QByteArray longHtml = "<html>" + QByteArray(100000, 'x') + "</html>";
    const QByteArray chunkedJson = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n"
                                   "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"err\r\n" +
        QByteArray::number(refusal.size() - 5, 16) + "\r\n" + refusal.mid(5) + "\r\n0\r\n\r\n";
    const QByteArray busy = R"({"error":"Busy","hint":"Try again later."})";
    const QByteArray page = "<html><body>Bad gateway here.</body></html>";
    const QByteArray html500 = "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n";
    const QByteArray forbidden = "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n";
    QByteArray boundJson = "{\"error\":\"Busy\",\"pad\":\"" + QByteArray(HttpReply::maxHeldBody, 'x');
    boundJson.resize(HttpReply::maxHeldBody - 2);
    boundJson += "\"}";
    const struct {
        const char *what;
        QByteArray answer;
        bool close;
        int status;       // Kyo's answer: its status and body
        QByteArray body;
        const char *text; // the proxy's: the text after its name, %1 the target
    } rows[] = {
        // Kyo's marks: a Bearer challenge, or a JSON body whatever its type.
        {"Kyo's 401: Bearer, JSON without a type",
         framed("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\n", refusal), false, 401, refusal, ""},
        {"Kyo's 401: Bearer alone, no body",
         framed("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"kyo\"\r\n", ""), false, 401, "", ""},
        {"Kyo's 403: Bearer, HTML", framed("HTTP/1.1 403 Forbidden\r\nWWW-Authenticate: Bearer error=\"x\"\r\n"
                                           "Content-Type: text/html\r\n", "<p>no</p>"), false, 403, "<p>no</p>", ""},
        {"JSON without a type, ended by the close", "HTTP/1.1 404 Not Found\r\n\r\n" + refusal, true, 404, refusal,
         ""},
        {"JSON typed as HTML, chunked", chunkedJson, false, 500, refusal, ""},
        {"JSON past the bound kept to judge", framed("HTTP/1.1 413 Too Large\r\n", longJson), false, 413, longJson,
         ""},
        {"JSON past the bound kept to judge, then the close", framed("HTTP/1.1 413 Too Large\r\n", longJson), true,
         413, longJson, ""},
        {"Kyo's 401: Bearer among the challenges of one field",
         framed("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer, Basic realm=\"k\"\r\n", refusal), false, 401,
         refusal, ""},
        {"JSON without a type, after a byte-order mark and blank lines",
         framed("HTTP/1.1 409 Conflict\r\n", "\xEF\xBB\xBF\r\n\r\n" + busy), false, 409,
         "\xEF\xBB\xBF\r\n\r\n" + busy, ""},
        // Compressed, though identity was asked for: Kyo's, its body unused
        // (as directly).
        {"JSON without a type, compressed",
         framed("HTTP/1.1 409 Conflict\r\nContent-Encoding: gzip\r\n", gzipped(busy)), false, 409, "", ""},
        {"JSON without a type, compressed and cut short",
         part("HTTP/1.1 409 Conflict\r\nContent-Encoding: gzip\r\n", gzipped(busy), 14), true, 409, "", ""},
        // What the proxy says itself.
        {"squid's 403", framed("HTTP/1.1 403 Forbidden\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\n"
                               "Content-Type: text/html\r\n", "<html>denied</html>"), false, 0, "",
         "likely answered the request for %1 itself (HTTP 403 Forbidden; X-Squid-Error: ERR_ACCESS_DENIED 0): the "
         "answer is not Kyo's, whose errors are JSON."},
        {"a gateway time-out", framed("HTTP/1.1 504 Gateway Timeout\r\nContent-Type: text/html\r\n", "<html>"),
         false, 0, "", "could not open the way to %1 (HTTP 504 Gateway Timeout)."},
        {"a bad gateway, no body", framed("HTTP/1.1 502 Bad Gateway\r\n", ""), false, 0, "",
         "could not open the way to %1 (HTTP 502 Bad Gateway)."},
        {"tinyproxy's 401", framed("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"Tinyproxy\"\r\n"
                                   "Content-Type: text/html\r\n", "<html>"), false, 0, "",
         "asks for a user name and password (HTTP 401 Unauthorized): give them in its address, as in "
         "http://USER:PASSWORD@proxy.example:3128."},
        {"a Basic 401 with a JSON body", framed("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"p\"\r\n",
                                                refusal), false, 0, "",
         "asks for a user name and password (HTTP 401 Unauthorized): give them in its address, as in "
         "http://USER:PASSWORD@proxy.example:3128."},
        {"HTML past the bound", framed("HTTP/1.1 403 Forbidden\r\n", longHtml), false, 0, "",
         "likely answered the request for %1 itself (HTTP 403 Forbidden): the answer is not Kyo's, whose errors "
         "are JSON."},
        {"compressed HTML", framed("HTTP/1.1 403 Forbidden\r\nContent-Encoding: gzip\r\n", gzipped("<html>")),
         false, 0, "",
         "likely answered the request for %1 itself (HTTP 403 Forbidden): the answer is not Kyo's, whose errors are "
         "JSON."},
        {"blank lines only", framed("HTTP/1.1 500 Oops\r\n", "\r\n\r\n"), false, 0, "",
         "likely answered the request for %1 itself (HTTP 500 Oops): the answer is not Kyo's, whose errors are "
         "JSON."},
        {"a gateway's page that stops after 20 of its 42 bytes",
         part("HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html\r\n", page, 20), false, 0, "",
         "could not open the way to %1 (HTTP 502 Bad Gateway)."},
        {"a gateway time-out's page that stops", part("HTTP/1.1 504 Gateway Timeout\r\n", page, 20), false, 0, "",
         "could not open the way to %1 (HTTP 504 Gateway Timeout)."},
        {"a 403 page that stops", part("HTTP/1.1 403 Forbidden\r\nContent-Type: text/html\r\n", page, 20), false, 0,
         "", "likely answered the request for %1 itself (HTTP 403 Forbidden): the answer is not Kyo's, whose errors "
             "are JSON."},
        {"a text that never ends", "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n\r\nThe service",
         false, 0, "",
         "likely answered the request for %1 itself (HTTP 503 Service Unavailable): the answer is not Kyo's, whose "
         "errors are JSON."},
        {"a chunked page that stops", html500 + "Transfer-Encoding: chunked\r\n\r\n2a\r\n<html>", false, 0, "",
         "likely answered the request for %1 itself (HTTP 500 Internal Server Error): the answer is not Kyo's, whose "
         "errors are JSON."},
        {"HTML that stops after 65,535 bytes", part(html500, longHtml, 65535), false, 0, "",
         "likely answered the request for %1 itself (HTTP 500 Internal Server Error): the answer is not Kyo's, whose "
         "errors are JSON."},
        {"HTML that stops after 65,536 bytes", part(html500, longHtml, 65536), false, 0, "",
         "likely answered the request for %1 itself (HTTP 500 Internal Server Error): the answer is not Kyo's, whose "
         "errors are JSON."},
        {"the proxy's head cut short", "HTTP/1.1 502 Bad Gateway\r\nContent-Ty", true, 0, "",
         "sent part of the head of an answer to the request for %1, then closed the connection."},
        {"the proxy's status line cut short", "HTTP/1.1 50", true, 0, "",
         "sent part of the head of an answer to the request for %1, then closed the connection."},
        {"HTML cut short", "HTTP/1.1 503 Down\r\nContent-Length: 100\r\n\r\n<html>", true, 0, "",
         "likely answered the request for %1 itself (HTTP 503 Down): the answer is not Kyo's, whose errors are "
         "JSON."},
        // A page that begins with a bracket is Kyo's only as JSON.
        {"a bracketed page", framed(forbidden, "[error] Access denied by policy."), false, 0, "",
         "likely answered the request for %1 itself (HTTP 403 Forbidden): the answer is not Kyo's, whose errors are "
         "JSON."},
        {"a braced text", framed("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n",
                                 "{upstream} is down"), false, 0, "",
         "likely answered the request for %1 itself (HTTP 503 Service Unavailable): the answer is not Kyo's, whose "
         "errors are JSON."},
        {"a bracketed page that stops", part(forbidden, "[error] Access denied by policy.", 10), false, 0, "",
         "likely answered the request for %1 itself (HTTP 403 Forbidden): the answer is not Kyo's, whose errors are "
         "JSON."},
        {"a bracketed page, compressed",
         framed("HTTP/1.1 403 Forbidden\r\nContent-Encoding: gzip\r\n", gzipped("[error] Access denied by policy.")),
         false, 0, "",
         "likely answered the request for %1 itself (HTTP 403 Forbidden): the answer is not Kyo's, whose errors are "
         "JSON."},
        {"a brace that is not JSON", framed("HTTP/1.1 500 Oops\r\n", "{oops"), false, 0, "",
         "likely answered the request for %1 itself (HTTP 500 Oops): the answer is not Kyo's, whose errors are "
         "JSON."},
        {"JSON without its end, whole", framed("HTTP/1.1 500 Oops\r\n", busy.chopped(1)), false, 0, "",
         "likely answered the request for %1 itself (HTTP 500 Oops): the answer is not Kyo's, whose errors are "
         "JSON."},
        {"JSON and text after it", framed("HTTP/1.1 500 Oops\r\n", busy + "\n-- proxy"), false, 0, "",
         "likely answered the request for %1 itself (HTTP 500 Oops): the answer is not Kyo's, whose errors are "
         "JSON."},
        {"JSON that squid marks as its own",
         framed("HTTP/1.1 403 Forbidden\r\nX-Squid-Error: ERR_ACCESS_DENIED 0\r\nContent-Type: application/json\r\n",
                busy),
         false, 0, "",
         "likely answered the request for %1 itself (HTTP 403 Forbidden; X-Squid-Error: ERR_ACCESS_DENIED 0): the "
         "answer is not Kyo's, whose errors are JSON."},
        {"JSON as long as the bound kept to judge", framed("HTTP/1.1 409 Conflict\r\n", boundJson), false, 409,
         boundJson, ""},
        {"JSON as long as the bound kept to judge, ended by the close", "HTTP/1.1 409 Conflict\r\n\r\n" + boundJson,
         true, 409, boundJson, ""},
        // Kyo's, broken off: reported by its status alone.
        {"JSON cut short", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{\"error\":", true, 500,
         "", ""},
    };
    const QUrl url("http://kyo.test:9080/v1/health");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        AnsweringPeer proxy(row.answer, row.close);
        const QByteArray address = "http://127.0.0.1:" + QByteArray::number(proxy.port());
        ProxyEnvironment environment(address);
        QElapsedTimer timer;
        timer.start();
        const ApiResponse response = detail::sendApiRequestWithTimeout("GET", url, "k", {}, {}, 20000);
        // Each is whole, broke off, or told whose it is before it stopped:
        // none waits for the time limit.
        EXPECT_LT(timer.elapsed(), 15000);
        EXPECT_EQ(response.status, row.status);
        EXPECT_EQ(response.body.size(), row.body.size());
        EXPECT_TRUE(response.body == row.body);
        if (*row.text) {
            EXPECT_EQ(response.errorText.toStdString(),
                      (QStringLiteral("The proxy that all_proxy names (%1) ").arg(QString::fromLatin1(address))
                       + QString::fromLatin1(row.text).replace(QLatin1String("%1"), QLatin1String("kyo.test:9080")))
                          .toStdString());
            EXPECT_TRUE(response.proxyFailed);
        } else {
            EXPECT_EQ(response.errorText.toStdString(), "");
        }
        EXPECT_TRUE(proxy.got.startsWith("GET http://kyo.test:9080/v1/health HTTP/1.1\r\n"));
    }
}

TEST(ApiRequest, TimeRunningOutAfterPartOfAReplyIsNoUnreachedKyo)
{
    const QByteArray part = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n" +
        QByteArray(480, ' ');
    const QByteArray timedOut = "Request timed out after 30 seconds";
    const QByteArray itself = "The proxy that all_proxy names (http://%1) likely answered the request for "
                              "kyo.test:9080 itself (HTTP 401 Unauthorized): the answer is not Kyo's, whose errors "
                              "are JSON.";
    const QByteArray headCut = "The proxy that all_proxy names (http://%1) sent part of the head of an answer to the "
                               "request for kyo.test:9080, then nothing more within 30 seconds.";
    const struct {
        const char *what;
        QByteArray answer;
        bool viaProxy;
        const QByteArray &text; // %1: the proxy's address
        bool began;             // timedOutMidReply
    } rows[] = {
        {"480 of 1,000 bytes", part, false, timedOut, true},
        {"480 of 1,000 bytes through an HTTP proxy", part, true, timedOut, true},
        {"half a head", "HTTP/1.1 200 OK\r\nContent-", false, timedOut, true},
        // What began as JSON through an HTTP proxy and never ended: its
        // start tells when time runs out.
        {"a body that began as JSON", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\n {", true, timedOut,
         true},
        {"a body that began as JSON, chunked",
         "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n[{\"error\":\"Busy\"\r\n", true, timedOut, true},
        {"nothing", "", false, timedOut, false},
        {"nothing through an HTTP proxy", "", true, timedOut, false},
        // What came through an HTTP proxy and never told Kyo's is the
        // proxy's: blanks, part of a compressed body, part of a head.
        {"blanks", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 50\r\n\r\n \r\n", true, itself, false},
        {"the start of a compressed body",
         "HTTP/1.1 401 Unauthorized\r\nContent-Encoding: gzip\r\nContent-Length: 50\r\n\r\n" +
             gzipped("{}").left(8),
         true, itself, false},
        {"half a head through an HTTP proxy", "HTTP/1.1 200 OK\r\nContent-", true, headCut, false},
        {"part of a status line through an HTTP proxy", "HTTP/1.", true, headCut, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        AnsweringPeer peer(row.answer, false);
        const QByteArray at = "127.0.0.1:" + QByteArray::number(peer.port());
        ProxyEnvironment environment(row.viaProxy ? "http://" + at : QByteArray());
        const QUrl url(row.viaProxy ? "http://kyo.test:9080/v1/health" : "http://" + at + "/v1/health");
        QElapsedTimer timer;
        timer.start();
        // Time enough for the part to arrive on a busy machine.
        const ApiResponse response = detail::sendApiRequestWithTimeout("GET", url, "k", {}, {}, 1500);
        EXPECT_LT(timer.elapsed(), 8000);
        EXPECT_EQ(response.status, 0);
        EXPECT_TRUE(response.body.isEmpty());
        const QString text = QString::fromLatin1(row.text).replace(QLatin1String("%1"), QString::fromLatin1(at));
        EXPECT_EQ(response.errorText.toStdString(), text.toStdString());
        EXPECT_EQ(response.timedOutMidReply, row.began);
        EXPECT_EQ(response.proxyFailed, &row.text != &timedOut);
    }
}

TEST(ApiRequest, RedirectsOnlyToTheSameOrigin)
{
    StandInProcess other({rule(200, "other")});
    QJsonObject away = rule(302);
    away["path"] = "/v1/away";
    away["headers"] = QJsonObject{{"Location", other.url("/v1/health")}};
    QJsonObject here = rule(307);
    here["path"] = "/v1/here";
    here["headers"] = QJsonObject{{"Location", "/v1/target"}};
    QJsonObject target = rule(200, "same");
    target["path"] = "/v1/target";
    StandInProcess server({away, here, target});
    ApiResponse response = sendApiRequest("GET", QUrl(server.url("/v1/away")), "k");
    EXPECT_EQ(response.status, 302);
    EXPECT_TRUE(other.requests().isEmpty());
    response = sendApiRequest("GET", QUrl(server.url("/v1/here")), "k");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "same");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(StandInProcess::header(requests[2], "Authorization"), "Bearer k");
}

TEST(ApiRequest, AccountEndpointResendOnlyWhenSwitchedOn)
{
    // A request that changes something reaches the server at most once from
    // the HTTP layer; only the account endpoint's test switch sends it again.
    QJsonObject closeOnce;
    closeOnce["close"] = true;
    closeOnce["times"] = 1;
    StandInProcess server({closeOnce, rule(204)});
    qputenv("KYO_ACCESS_ENDPOINT", server.url("/access/v1/").toUtf8());
    const QUrl url(server.url("/access/v1/person-credentials/current"));
    EXPECT_TRUE(isAccountEndpointUrl(url));
    EXPECT_FALSE(isAccountEndpointUrl(QUrl(server.url("/access/v10"))));
    EXPECT_FALSE(isAccountEndpointUrl(QUrl(server.url("/other"))));

    qputenv("KYO_ACCESS_TEST_CLOSED_AS_UNSTARTED", "true");
    ApiResponse response = sendApiRequest("DELETE", url, "id");
    EXPECT_EQ(response.status, 0);

    QJsonObject closeAgain;
    closeAgain["close"] = true;
    closeAgain["times"] = 1;
    StandInProcess second({closeAgain, rule(204)});
    qputenv("KYO_ACCESS_ENDPOINT", second.url("/access/v1").toUtf8());
    qputenv("KYO_ACCESS_TEST_CLOSED_AS_UNSTARTED", "1");
    QElapsedTimer timer;
    timer.start();
    response = sendApiRequest("DELETE", QUrl(second.url("/access/v1/person-credentials/current")), "id");
    EXPECT_EQ(response.status, 204);
    EXPECT_GE(timer.elapsed(), 400);
    EXPECT_EQ(second.requests().size(), 2);
    qunsetenv("KYO_ACCESS_TEST_CLOSED_AS_UNSTARTED");
    qunsetenv("KYO_ACCESS_ENDPOINT");
}

TEST(UserAgent, Text)
{
    EXPECT_EQ(userAgentText("4.0.18-beta.1", "Ubuntu 22.04", 2, false), "Kyo/4.0.18-beta.1 (Ubuntu 22.04; cli)");
    EXPECT_EQ(userAgentText("4.0.18-beta.1", "Linux", 2, true), "Kyo/4.0.18-beta.1 (Linux; cli; docker)");
    EXPECT_EQ(userAgentText("v1_2 (dev)", "x", 1, false), "Kyo/v12dev (x; server)");
    EXPECT_EQ(userAgentText("  ", "", 0, false), "Kyo/0 (Linux; desktop)");
    EXPECT_EQ(userAgentText(QString(40, 'a'), "x", 7, false), "Kyo/" + QString(32, 'a') + " (x; desktop)");
    const QString sixty = "aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd eeeeeeeee fffffffff";
    EXPECT_EQ(userAgentText("1", sixty, 2, false), "Kyo/1 (aaaaaaaaa bbbbbbbbb ccccccccc ddddddddd; cli)");
    EXPECT_EQ(cleanDescriptionText(QString(50, 'x'), 40), QString(40, 'x'));
    EXPECT_EQ(cleanDescriptionText("Fedora/Linux (x) #1", 40), "Fedora Linux x 1");
}

TEST(UserAgent, PlatformDescription)
{
    const struct {
        const char *type, *version, *pretty, *kernelType, *kernelVersion, *expected;
    } cases[] = {
        {"ubuntu", "22.04", "Ubuntu 22.04.3 LTS", "linux", "6.8.0", "Ubuntu 22.04"},
        {"debian", "12", "Debian GNU/Linux 12 (bookworm)", "linux", "6.1.0", "Debian 12"},
        {"", "", "Linux 6.8.0-45-generic", "linux", "6.8.0-45-generic", "Linux"},
        {"arch", "", "Arch Linux", "linux", "6.9", "Arch Linux"},
        {"windows", "10.0.22631", "Windows 11 Version 23H2", "winnt", "10.0", "Windows 11"},
        {"windows", "10.0", "", "winnt", "10.0", "Windows 10"},
        {"macos", "10.15.7", "macOS Catalina (10.15)", "darwin", "19.6", "macOS 10.15"},
        {"macos", "14.2", "", "darwin", "23", "macOS 14"},
        {"", "", "", "freebsd", "14", "freebsd"},
        {"", "", "", "", "", "Linux"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platformDescription(c.type, c.version, c.pretty, c.kernelType, c.kernelVersion), c.expected)
            << c.pretty;
}

TEST(ApiRequest, MoveAssignmentSwapsMembers)
{
    ApiResponse a;
    a.status = 1;
    a.body = "a";
    ApiResponse b;
    b.status = 2;
    b.body = "b";
    b.errorText = "e";
    b.timedOutMidReply = true;
    a = std::move(b);
    EXPECT_TRUE(a.timedOutMidReply);
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.body, "b");
    EXPECT_EQ(a.errorText, "e");
    EXPECT_EQ(b.body, "a");
}

#include "http/proxy_connect.h"

#include "http/http_framing.h"

#include <QUrl>

namespace kyo::http {

namespace {

QString withoutFinalStop(const QString &text)
{
    QString trimmed = text.trimmed();
    while (trimmed.endsWith(QLatin1Char('.')))
        trimmed.chop(1);
    return trimmed;
}

// The reason phrase as shown: printable ASCII only, at most 80 characters.
QString shownReason(const QByteArray &reason)
{
    QString shown;
    for (const char ch : reason.left(80)) {
        if (ch >= 0x20 && ch < 0x7f)
            shown += QLatin1Char(ch);
    }
    return shown.trimmed();
}

} // namespace

QByteArray hostForRequest(const QUrl &url)
{
    const QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    return host.contains(':') ? '[' + host + ']' : host;
}

QByteArray proxyAuthorizationLine(const QNetworkProxy &proxy)
{
    if (proxy.user().isEmpty())
        return {};
    return "Proxy-Authorization: Basic " + (proxy.user() + QLatin1Char(':') + proxy.password()).toUtf8().toBase64()
        + "\r\n";
}

QByteArray connectRequest(const QUrl &url, int port, const QNetworkProxy &proxy)
{
    const QByteArray authority = hostForRequest(url) + ':' + QByteArray::number(port);
    return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" + proxyAuthorizationLine(proxy)
        + "\r\n";
}

TunnelAnswer readTunnelAnswer(const QByteArray &bytes, qsizetype maxHead)
{
    TunnelAnswer answer;
    const qsizetype lineEnd = bytes.indexOf('\n');
    if (lineEnd >= 0 || bytes.size() >= 12) {
        QByteArray line = lineEnd >= 0 ? bytes.left(lineEnd) : bytes.left(12);
        if (line.endsWith('\r'))
            line.chop(1);
        answer.status = statusCode(lineEnd >= 0 ? line : line + ' ');
        if (answer.status == 0) {
            answer.state = TunnelAnswer::State::Unreadable;
            return answer;
        }
        if (lineEnd >= 0)
            answer.reason = line.mid(13);
    }
    // The head ends at a blank line ("\r\n\r\n", or bare line feeds).
    qsizetype end = -1;
    for (qsizetype at = bytes.indexOf('\n'); at >= 0; at = bytes.indexOf('\n', at + 1)) {
        const qsizetype next = at + 1;
        if (next < bytes.size() && bytes.at(next) == '\n') {
            end = next + 1;
            break;
        }
        if (next + 1 < bytes.size() && bytes.at(next) == '\r' && bytes.at(next + 1) == '\n') {
            end = next + 2;
            break;
        }
    }
    if (end < 0) {
        if (bytes.size() > maxHead)
            answer.state = TunnelAnswer::State::Unreadable;
        return answer;
    }
    answer.headBytes = end;
    answer.state = answer.status >= 200 && answer.status <= 299 ? TunnelAnswer::State::Open
                                                                : TunnelAnswer::State::Refused;
    return answer;
}

QString proxyUnreachable(const QString &label, const QString &why)
{
    return QStringLiteral("%1 could not be reached: %2.").arg(label, withoutFinalStop(why));
}

QString proxyRefused(const QString &label, const QString &authority, int status, const QByteArray &reason,
                     bool sentCredentials)
{
    QString answer = QStringLiteral("HTTP %1").arg(status);
    const QString phrase = shownReason(reason);
    if (!phrase.isEmpty())
        answer += QLatin1Char(' ') + phrase;
    if (status == 407 && sentCredentials)
        return QStringLiteral("%1 did not accept the user name and password in its address (%2).").arg(label, answer);
    if (status == 407)
        return QStringLiteral("%1 asks for a user name and password (%2): give them in its address, as in "
                              "http://USER:PASSWORD@proxy.example:3128.")
            .arg(label, answer);
    return QStringLiteral("%1 could not open the way to %2 (%3).").arg(label, authority, answer);
}

QString proxyClosedTunnel(const QString &label, const QString &authority)
{
    return QStringLiteral("%1 closed the connection before it answered the request for a tunnel to %2.")
        .arg(label, authority);
}

QString proxyAnswerUnreadable(const QString &label, const QString &authority)
{
    return QStringLiteral("%1 did not answer the request for a tunnel to %2 in HTTP.").arg(label, authority);
}

} // namespace kyo::http

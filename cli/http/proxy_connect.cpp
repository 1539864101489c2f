#include "http/proxy_connect.h"

#include "http/http_framing.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QUrl>

#include <iterator>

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

// "HTTP 403 Forbidden", or "HTTP 403" without a reason phrase to show.
QString statusText(int status, const QByteArray &reason)
{
    QString answer = QStringLiteral("HTTP %1").arg(status);
    const QString phrase = shownReason(reason);
    if (!phrase.isEmpty())
        answer += QLatin1Char(' ') + phrase;
    return answer;
}

bool isJsonType(const QByteArray &value)
{
    const QByteArray type = value.split(';').constFirst().trimmed().toLower();
    return type == "application/json" || type.endsWith("+json");
}

bool isTokenChar(char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')
        || QByteArrayView("!#$%&'*+-.^_`|~").contains(ch);
}

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

// Where the list element that holds at ends: at the next comma outside a
// quoted string, or at the value's end.
qsizetype elementEnd(const QByteArray &value, qsizetype at)
{
    bool quoted = false;
    for (; at < value.size(); ++at) {
        const char ch = value.at(at);
        if (quoted && ch == '\\')
            ++at;
        else if (ch == '"')
            quoted = !quoted;
        else if (!quoted && ch == ',')
            return at;
    }
    return at;
}

} // namespace

QList<QByteArray> challengeSchemes(const QByteArray &value)
{
    // Challenges and the auth-params after a scheme share one list, so each
    // element is either a challenge (a scheme, then blanks and a token68 or
    // its first auth-param) or one more auth-param (a token, then "=").
    QList<QByteArray> schemes;
    qsizetype at = 0;
    while (at < value.size()) {
        const char ch = value.at(at);
        if (ch == ',' || isBlank(ch)) {
            ++at;
            continue;
        }
        qsizetype end = at;
        while (end < value.size() && isTokenChar(value.at(end)))
            ++end;
        qsizetype next = end;
        while (next < value.size() && isBlank(value.at(next)))
            ++next;
        const bool param = next < value.size() && value.at(next) == '=';
        if (end > at && !param)
            schemes.append(value.mid(at, end - at));
        at = elementEnd(value, end);
    }
    return schemes;
}

PlainAnswer plainAnswerSource(int status, const HeaderFields &fields)
{
    if (status == 407)
        return PlainAnswer::ProxyLogin;
    bool json = false;
    bool bearer = false;
    bool otherChallenge = false;
    bool squidsOwn = false;
    for (const auto &field : fields) {
        if (field.first.compare("content-type", Qt::CaseInsensitive) == 0)
            json = isJsonType(field.second);
        if (field.first.compare("x-squid-error", Qt::CaseInsensitive) == 0)
            squidsOwn = true;
        if (field.first.compare("www-authenticate", Qt::CaseInsensitive) == 0) {
            bool isBearer = false;
            for (const QByteArray &scheme : challengeSchemes(field.second))
                isBearer = isBearer || scheme.compare("Bearer", Qt::CaseInsensitive) == 0;
            bearer = bearer || isBearer;
            otherChallenge = otherChallenge || !isBearer;
        }
    }
    // squid marks the answers it makes itself, whatever their status.
    if (squidsOwn)
        return status == 401 && otherChallenge && !bearer ? PlainAnswer::ProxyLogin : PlainAnswer::Proxy;
    if (status < 400 || bearer)
        return PlainAnswer::Target;
    if (status == 401 && otherChallenge)
        return PlainAnswer::ProxyLogin;
    return json ? PlainAnswer::Target : PlainAnswer::Unsure;
}

bool mayBeStatusLine(const QByteArray &bytes)
{
    // "HTTP/1." DIGIT SP 3DIGIT, as far as it came.
    static const char pattern[] = "HTTP/1.0 000";
    for (qsizetype i = 0; i < bytes.size() && i < qsizetype(sizeof pattern) - 1; ++i) {
        const char want = pattern[i];
        const char got = bytes.at(i);
        if (want == '0' ? got < '0' || got > '9' : got != want)
            return false;
    }
    return true;
}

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

QString proxyWantsLogin(const QString &label, int status, const QByteArray &reason, bool sentCredentials)
{
    if (sentCredentials)
        return QStringLiteral("%1 did not accept the user name and password in its address (%2).")
            .arg(label, statusText(status, reason));
    return QStringLiteral("%1 asks for a user name and password (%2): give them in its address, as in "
                          "http://USER:PASSWORD@proxy.example:3128.")
        .arg(label, statusText(status, reason));
}

QString proxyRefused(const QString &label, const QString &authority, int status, const QByteArray &reason,
                     bool sentCredentials)
{
    if (status == 407)
        return proxyWantsLogin(label, status, reason, sentCredentials);
    return QStringLiteral("%1 could not open the way to %2 (%3).").arg(label, authority, statusText(status, reason));
}

QString proxyAnsweredItself(const QString &label, const QString &authority, int status, const QByteArray &reason,
                            const QByteArray &squidError)
{
    QString answer = statusText(status, reason);
    const QString error = shownReason(squidError);
    if (!error.isEmpty())
        answer += QStringLiteral("; X-Squid-Error: ") + error;
    return QStringLiteral("%1 likely answered the request for %2 itself (%3): the answer is not Kyo's, whose "
                          "errors are JSON.")
        .arg(label, authority, answer);
}

QString proxyHeadBrokeOff(const QString &label, const QString &authority, const QString &what)
{
    return QStringLiteral("%1 sent part of the head of an answer to the request for %2, then %3.")
        .arg(label, authority, what);
}

QString proxyClosedUnanswered(const QString &label, const QString &authority)
{
    return QStringLiteral("%1 closed the connection before it answered the request for %2.").arg(label, authority);
}

QString proxyAnswerNotHttp(const QString &label, const QString &authority)
{
    return QStringLiteral("%1 did not answer the request for %2 in HTTP.").arg(label, authority);
}

QString proxyClosedTunnel(const QString &label, const QString &authority)
{
    return QStringLiteral("%1 closed the connection before it answered the request for a tunnel to %2.")
        .arg(label, authority);
}

QString proxyAnswerUnreadable(const QString &label, const QString &authority, const QString &protocol)
{
    return QStringLiteral("%1 did not answer the request for a tunnel to %2 in %3.").arg(label, authority, protocol);
}

QString proxyTimedOut(const QString &label, const QString &authority, int seconds)
{
    return QStringLiteral("%1 did not open the way to %2 within %3 seconds.")
        .arg(label, authority, QString::number(seconds));
}

namespace {

constexpr char socksVersion = 5;
constexpr char noSignIn = 0;
constexpr char userAndPassword = 2;
constexpr uchar noWayAccepted = 0xff;

// A field of at most 255 bytes, after its length; empty when longer.
QByteArray counted(const QByteArray &field)
{
    if (field.size() > 255)
        return {};
    return char(field.size()) + field;
}

} // namespace

QByteArray socksGreeting(const QNetworkProxy &proxy)
{
    QByteArray greeting;
    greeting += socksVersion;
    if (proxy.user().isEmpty()) {
        greeting += char(1);
        greeting += noSignIn;
    } else {
        greeting += char(2);
        greeting += noSignIn;
        greeting += userAndPassword;
    }
    return greeting;
}

QByteArray socksLogin(const QNetworkProxy &proxy)
{
    const QByteArray user = proxy.user().toUtf8();
    const QByteArray password = proxy.password().toUtf8();
    if (user.isEmpty() || user.size() > 255 || password.size() > 255)
        return {};
    return '\x01' + counted(user) + counted(password);
}

QByteArray socksConnectRequest(const QString &host, quint16 port)
{
    QByteArray request;
    request += socksVersion;
    request += char(1); // CONNECT
    request += char(0);
    QHostAddress address;
    if (address.setAddress(host) && address.protocol() == QAbstractSocket::IPv4Protocol) {
        const quint32 ip = address.toIPv4Address();
        request += '\x01';
        for (const int shift : {24, 16, 8, 0})
            request += char((ip >> shift) & 0xff);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR ip = address.toIPv6Address();
        request += '\x04';
        request.append(reinterpret_cast<const char *>(ip.c), 16);
    } else {
        const QByteArray name = counted(QUrl::toAce(host));
        if (name.size() <= 1)
            return {};
        request += '\x03' + name;
    }
    request += char(port >> 8);
    request += char(port & 0xff);
    return request;
}

SocksAnswer readSocksChoice(const QByteArray &bytes, bool offeredLogin)
{
    SocksAnswer answer;
    if (bytes.size() < 2)
        return answer;
    answer.code = uchar(bytes.at(1));
    answer.bytes = 2;
    if (bytes.at(0) != socksVersion)
        answer.state = SocksAnswer::State::Unreadable;
    else if (answer.code == noWayAccepted)
        answer.state = SocksAnswer::State::Refused;
    else if (answer.code == noSignIn || (offeredLogin && answer.code == userAndPassword))
        answer.state = SocksAnswer::State::Accepted;
    else
        answer.state = SocksAnswer::State::Unreadable; // a way not offered
    return answer;
}

SocksAnswer readSocksLogin(const QByteArray &bytes)
{
    // The version byte is not checked: proxies differ there.
    SocksAnswer answer;
    if (bytes.size() < 2)
        return answer;
    answer.code = uchar(bytes.at(1));
    answer.bytes = 2;
    answer.state = answer.code == 0 ? SocksAnswer::State::Accepted : SocksAnswer::State::Refused;
    return answer;
}

SocksAnswer readSocksReply(const QByteArray &bytes)
{
    SocksAnswer answer;
    if (bytes.size() < 2)
        return answer;
    answer.code = uchar(bytes.at(1));
    if (bytes.at(0) != socksVersion) {
        answer.state = SocksAnswer::State::Unreadable;
        return answer;
    }
    if (answer.code != 0) {
        answer.state = SocksAnswer::State::Refused;
        return answer;
    }
    // The address the proxy bound, then its port.
    if (bytes.size() < 5)
        return answer;
    qsizetype size = 0;
    switch (bytes.at(3)) {
    case 1:
        size = 4 + 4 + 2;
        break;
    case 4:
        size = 4 + 16 + 2;
        break;
    case 3:
        size = 4 + 1 + uchar(bytes.at(4)) + 2;
        break;
    default:
        answer.state = SocksAnswer::State::Unreadable;
        return answer;
    }
    if (bytes.size() < size)
        return answer;
    answer.bytes = size;
    answer.state = SocksAnswer::State::Accepted;
    return answer;
}

QString socksSignInRefused(const QString &label, bool offeredLogin)
{
    if (offeredLogin)
        return QStringLiteral("%1 takes none of the ways of signing in that kyo-cli offers (SOCKS5: none, or a "
                              "user name and password).")
            .arg(label);
    return QStringLiteral("%1 asks for a user name and password (SOCKS5): give them in its address, as in "
                          "socks5h://USER:PASSWORD@proxy.example:1080.")
        .arg(label);
}

QString socksLoginRefused(const QString &label)
{
    return QStringLiteral("%1 did not accept the user name and password in its address (SOCKS5).").arg(label);
}

QString socksLoginTooLong(const QString &label)
{
    return QStringLiteral("%1 can't be used: its user name or password is longer than the 255 bytes SOCKS5 can "
                          "carry.")
        .arg(label);
}

QString socksRefused(const QString &label, const QString &authority, int code)
{
    static const char *const meanings[] = {
        nullptr,
        "general SOCKS server failure",
        "connection not allowed by its rules",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    const char *meaning = code > 0 && code < int(std::size(meanings)) ? meanings[code]
                                                                        : "a code SOCKS5 does not define";
    return QStringLiteral("%1 could not open the way to %2 (SOCKS5 reply %3: %4).")
        .arg(label, authority, QString::number(code), QLatin1String(meaning));
}

} // namespace kyo::http

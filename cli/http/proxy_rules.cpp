/*
 * Picks the proxy for an http or https URL from environment variables, read through an injected
 * EnvironmentReader, and decides which hosts go direct. proxyForUrl runs four checks in order: the
 * URL's scheme, whether the host is this computer, the first non-blank proxy variable (firstSet),
 * and the no_proxy list (bypassesProxy). Only then does it parse the value into a QNetworkProxy,
 * or record a fault. Every early return leaves the default ProxyChoice, which has NoProxy and
 * empty text, so the URL goes direct. bypassesProxy classifies the host once as a name, IPv4 or
 * IPv6, then matches each list entry by dotted suffix or by address prefix.
 */
#include "http/proxy_rules.h"

#include <QHostAddress>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace kyo::http {

namespace {

constexpr quint16 defaultProxyPort = 1080; // curl's, for every kind

bool isBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

enum class HostKind { Name, IPv4, IPv6 };

// Leading decimal digits of text as a number (0 without any), as atoi
// reads a mask length; large values stay large enough to be refused.
int leadingNumber(const QByteArray &text)
{
    // Once the value passes 1000 it stops growing, so long digit runs cannot overflow. For "99999"
    // it goes 9, 99, 999, 9999, then stays at 9999, which is over any mask length and so is
    // refused.
    int value = 0;
    for (const char ch : text) {
        if (ch < '0' || ch > '9')
            break;
        value = value > 1000 ? value : value * 10 + (ch - '0');
    }
    return value;
}

bool matchesIPv4(const QByteArray &host, const QByteArray &network, int bits)
{
    if (bits > 32)
        return false;
    in_addr address{};
    in_addr check{};
    if (inet_pton(AF_INET, host.constData(), &address) != 1 || inet_pton(AF_INET, network.constData(), &check) != 1)
        return false;
    if (bits != 0 && bits != 32) {
        const quint32 mask = 0xffffffffu << (32 - bits);
        return ((ntohl(address.s_addr) ^ ntohl(check.s_addr)) & mask) == 0;
    }
    return address.s_addr == check.s_addr;
}

bool matchesIPv6(const QByteArray &host, const QByteArray &network, int bits)
{
    // Without "/bits" the whole 128-bit address must match. For /52 that is 6 whole bytes by
    // memcmp, then the top 4 bits of byte 6 under mask 0xf0. A /129 gives 16 bytes and a rest of
    // 1, and is refused.
    if (bits == 0)
        bits = 128;
    const int bytes = bits / 8;
    const int rest = bits & 7;
    if (bytes > 16 || (bytes == 16 && rest != 0))
        return false;
    in6_addr address{};
    in6_addr check{};
    if (inet_pton(AF_INET6, host.constData(), &address) != 1
        || inet_pton(AF_INET6, network.constData(), &check) != 1)
        return false;
    if (std::memcmp(&address, &check, static_cast<size_t>(bytes)) != 0)
        return false;
    if (rest == 0)
        return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return ((address.s6_addr[bytes] ^ check.s6_addr[bytes]) & mask) == 0;
}

// Returns the raw, untrimmed value and sets *chosen to its name. If all the names are unset or
// blank, it returns empty and leaves *chosen as it was.
QByteArray firstSet(const EnvironmentReader &env, std::initializer_list<const char *> names, QByteArray *chosen)
{
    for (const char *name : names) {
        const QByteArray value = env(name);
        // A blank value counts as unset, so it never hides the next
        // variable's proxy.
        if (!value.trimmed().isEmpty()) {
            *chosen = name;
            return value;
        }
    }
    return {};
}

// The text a proxy address is shown as: without its user and password,
// even when it is not a valid URL.
QString withoutUserInfo(const QByteArray &text)
{
    const qsizetype scheme = text.indexOf("://");
    const qsizetype start = scheme < 0 ? 0 : scheme + 3;
    qsizetype end = start;
    while (end < text.size() && text.at(end) != '/' && text.at(end) != '?' && text.at(end) != '#')
        ++end;
    const qsizetype at = text.lastIndexOf('@', end - 1);
    QByteArray shown = text;
    if (at >= start)
        shown.remove(start, at + 1 - start);
    return QString::fromUtf8(shown);
}

} // namespace

QString proxyLabel(const QByteArray &variable, const QString &shown)
{
    return variable.isEmpty() ? QStringLiteral("The proxy %1").arg(shown)
                              : QStringLiteral("The proxy that %1 names (%2)").arg(QString::fromLatin1(variable), shown);
}

QString proxyLabel(const QNetworkProxy &proxy)
{
    // Any type but SOCKS5 is shown as http. An IPv6 host is bracketed so its colons stay apart
    // from the port's.
    const QString kind = proxy.type() == QNetworkProxy::Socks5Proxy ? QStringLiteral("socks5") : QStringLiteral("http");
    QString host = proxy.hostName();
    if (host.contains(QLatin1Char(':')))
        host = QLatin1Char('[') + host + QLatin1Char(']');
    return proxyLabel({}, QStringLiteral("%1://%2:%3").arg(kind, host).arg(proxy.port()));
}

bool isLoopbackHost(const QString &hostText)
{
    QString host = hostText;
    // Brackets are stripped so QHostAddress can parse an IPv6 host. Names that are not addresses
    // lose one final dot, so "a.localhost." still counts.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    QHostAddress address;
    if (address.setAddress(host)) {
        // The unspecified address (0.0.0.0, ::) reaches this computer too.
        return address.isLoopback()
            || address.isEqual(QHostAddress(QHostAddress::Any), QHostAddress::TolerantConversion);
    }
    if (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
        || host.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive);
}

QByteArray processEnvironment(const char *name)
{
    return qgetenv(name);
}

bool bypassesProxy(const QString &hostText, const QByteArray &noProxy)
{
    QByteArray host = hostText.toUtf8();
    // An empty host or an empty list never bypasses the proxy.
    if (host.isEmpty() || noProxy.isEmpty())
        return false;
    if (noProxy == "*")
        return true;
    HostKind kind = HostKind::Name;
    if (host.startsWith('[')) {
        const qsizetype close = host.indexOf(']');
        if (close < 0)
            return false;
        // Only the text between the brackets is kept; anything after ']' is ignored.
        host = host.mid(1, close - 1);
        kind = HostKind::IPv6;
    } else {
        in_addr ignored{};
        in6_addr ignored6{};
        if (inet_pton(AF_INET, host.constData(), &ignored) == 1)
            kind = HostKind::IPv4;
        else if (host.contains(':') && inet_pton(AF_INET6, host.constData(), &ignored6) == 1)
            kind = HostKind::IPv6;
        else if (host.endsWith('.'))
            host.chop(1);
    }
    qsizetype at = 0;
    const qsizetype size = noProxy.size();
    // Each entry ends at a blank or a comma. After it, blanks and then commas are skipped, so "a,
    // b", "a b" and "a,,b" each yield the entries a and b.
    while (at < size) {
        while (at < size && isBlank(noProxy.at(at)))
            ++at;
        const qsizetype start = at;
        while (at < size && !isBlank(noProxy.at(at)) && noProxy.at(at) != ',')
            ++at;
        QByteArray token = noProxy.mid(start, at - start);
        if (!token.isEmpty()) {
            bool match = false;
            // Both a leading and a final dot are stripped from the entry. Entry ".kyo.test"
            // becomes "kyo.test" (8 bytes). Against host "a.kyo.test" (10 bytes), byte 10-8-1=1 is
            // '.', and the last 8 bytes match. For "xkyo.test" byte 0 is 'x', so there is no
            // match. An entry of "." ends up empty and matches nothing.
            if (kind == HostKind::Name) {
                if (token.endsWith('.'))
                    token.chop(1);
                if (token.startsWith('.'))
                    token.remove(0, 1);
                if (token.size() == host.size())
                    match = token.compare(host, Qt::CaseInsensitive) == 0;
                else if (!token.isEmpty() && token.size() < host.size())
                    match = host.at(host.size() - token.size() - 1) == '.'
                        && host.right(token.size()).compare(token, Qt::CaseInsensitive) == 0;
            } else {
                // An entry that does not parse as an address of the host's kind fails inet_pton
                // and matches nothing.
                int bits = 0;
                const qsizetype slash = token.indexOf('/');
                if (slash >= 0) {
                    bits = leadingNumber(token.mid(slash + 1));
                    token.truncate(slash);
                }
                match = kind == HostKind::IPv4 ? matchesIPv4(host, token, bits) : matchesIPv6(host, token, bits);
            }
            if (match)
                return true;
        }
        while (at < size && isBlank(noProxy.at(at)))
            ++at;
        while (at < size && noProxy.at(at) == ',')
            ++at;
    }
    return false;
}

ProxyChoice proxyForUrl(const QUrl &url, const EnvironmentReader &env)
{
    ProxyChoice choice;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return choice;
    const QString host = url.host();
    if (isLoopbackHost(host))
        return choice;
    // The proxy variable is found before no_proxy is read. That way no_proxy is consulted only
    // when some proxy is set.
    QByteArray variable;
    // Upper-case HTTP_PROXY is never read (a CGI caller can set it through
    // a request's Proxy header).
    const QByteArray value = scheme == QLatin1String("http")
        ? firstSet(env, {"http_proxy", "all_proxy", "ALL_PROXY"}, &variable)
        : firstSet(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, &variable);
    if (value.trimmed().isEmpty())
        return choice;
    QByteArray unused;
    if (bypassesProxy(host, firstSet(env, {"no_proxy", "NO_PROXY"}, &unused)))
        return choice;

    QByteArray text = value.trimmed();
    if (!text.contains("://"))
        text.prepend("http://");
    // In StrictMode a malformed value makes the URL invalid. The request is then refused with a
    // fault rather than sent direct.
    const QUrl proxyUrl(QString::fromUtf8(text), QUrl::StrictMode);
    const QString kind = proxyUrl.scheme().toLower();
    // The label is built from the text before validation, with the user and password removed, so
    // fault messages name the proxy without exposing its password.
    const QString label = proxyLabel(variable, withoutUserInfo(text));
    const auto refuse = [&](const QString &why) {
        choice.fault = label + QStringLiteral(" can't be used: ") + why;
        return choice;
    };
    if (!proxyUrl.isValid() || proxyUrl.host().isEmpty())
        return refuse(QStringLiteral("it is not a proxy address (such as http://proxy.example:3128)."));
    QNetworkProxy proxy;
    if (kind == QLatin1String("http")) {
        proxy.setType(QNetworkProxy::HttpProxy);
    } else if (kind == QLatin1String("socks5") || kind == QLatin1String("socks5h")) {
        proxy.setType(QNetworkProxy::Socks5Proxy);
        // socks5h: the proxy looks the name up; socks5: this computer does.
        if (kind == QLatin1String("socks5"))
            proxy.setCapabilities(proxy.capabilities() & ~QNetworkProxy::HostNameLookupCapability);
    } else {
        return refuse(QStringLiteral("kyo-cli uses only http://, socks5:// and socks5h:// proxies."));
    }
    proxy.setHostName(proxyUrl.host());
    proxy.setPort(static_cast<quint16>(proxyUrl.port(defaultProxyPort)));
    // FullyDecoded turns percent escapes into the characters sent to the proxy, so "p%40ss"
    // becomes "p@ss".
    proxy.setUser(proxyUrl.userName(QUrl::FullyDecoded));
    proxy.setPassword(proxyUrl.password(QUrl::FullyDecoded));
    choice.proxy = proxy;
    choice.variable = variable;
    choice.label = label;
    return choice;
}

} // namespace kyo::http

// The proxy for a URL, chosen from the environment as curl chooses it:
//
// - an http:// URL reads http_proxy (lower case only: HTTP_PROXY may be set
//   by a web server's caller), an https:// URL https_proxy, then
//   HTTPS_PROXY; when that variable is unset, empty or blank, all_proxy,
//   then ALL_PROXY (a blank variable counts as unset everywhere);
// - the value is a URL ("http://", "socks5://" or "socks5h://"; without a
//   scheme, http://), its port 1080 when it names none, user and password
//   percent-decoded;
// - no_proxy (then NO_PROXY) lists hosts that go direct, separated by
//   commas or blanks: "*" alone for every host; a name matches itself and
//   every name under it ("kyo.test" and ".kyo.test" both match kyo.test and
//   a.kyo.test, not xkyo.test; letter case and a final dot do not count);
//   an IP address matches itself, with "/bits" its network. An entry with
//   a port matches no host, as in curl.
//
// One rule is kyo-cli's own: this computer (a loopback address, the
// unspecified address 0.0.0.0 or ::, "localhost" and every name under it,
// a final dot not counting) is always reached directly, so a key meant for
// this computer never goes to a proxy.
#pragma once

#include <QByteArray>
#include <QNetworkProxy>
#include <QString>
#include <QUrl>

#include <functional>

namespace kyo::http {

struct ProxyChoice {
    QNetworkProxy proxy = QNetworkProxy(QNetworkProxy::NoProxy);
    // The variable the proxy came from; empty when the URL goes direct.
    QByteArray variable;
    // How messages name the proxy: "The proxy that https_proxy names
    // (http://proxy.example:3128)", never with its password.
    QString label;
    // Why the proxy named cannot be used (the request must then fail, not
    // go direct); empty otherwise.
    QString fault;
};

// Reads an environment variable; an unset one reads as empty.
using EnvironmentReader = std::function<QByteArray(const char *name)>;

// The process's own environment.
QByteArray processEnvironment(const char *name);

// The proxy for url, from the variables env reads.
ProxyChoice proxyForUrl(const QUrl &url, const EnvironmentReader &env = processEnvironment);

// Whether host (a URL's host, IPv6 with or without brackets) is this
// computer, which is always reached directly.
bool isLoopbackHost(const QString &host);

// How messages name a proxy: by the variable that names it and its
// address as shown (without user and password), or by its address alone.
QString proxyLabel(const QByteArray &variable, const QString &shown);
QString proxyLabel(const QNetworkProxy &proxy);

// Whether host (a URL's host: a name, or an IP address, IPv6 with or
// without brackets) is one no_proxy's list sends direct.
bool bypassesProxy(const QString &host, const QByteArray &noProxy);

} // namespace kyo::http

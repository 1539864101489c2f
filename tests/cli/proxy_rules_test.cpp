// The proxy kyo-cli chooses from the environment, read as curl reads it
// (e2e_proxy_test.py sets the same rules beside curl itself).
#include "http/proxy_rules.h"

#include <QMap>

#include <gtest/gtest.h>

using namespace kyo::http;

namespace {

struct Row {
    const char *name;
    QMap<QByteArray, QByteArray> env;
    const char *url;
    // "direct", "fault", or the proxy as "kind host:port"
    const char *chosen;
};

QString describe(const ProxyChoice &choice)
{
    if (!choice.fault.isEmpty())
        return QStringLiteral("fault");
    switch (choice.proxy.type()) {
    case QNetworkProxy::NoProxy:
        return QStringLiteral("direct");
    case QNetworkProxy::HttpProxy:
        return QStringLiteral("http %1:%2").arg(choice.proxy.hostName()).arg(choice.proxy.port());
    case QNetworkProxy::Socks5Proxy:
        return QStringLiteral("%1 %2:%3")
            .arg(choice.proxy.capabilities() & QNetworkProxy::HostNameLookupCapability ? "socks5h" : "socks5")
            .arg(choice.proxy.hostName())
            .arg(choice.proxy.port());
    default:
        return QStringLiteral("other");
    }
}

} // namespace

TEST(ProxyRules, ChosenAsCurlChoosesThem)
{
    const QByteArray a = "http://a.proxy:3128";
    const Row rows[] = {
        {"nothing set", {}, "http://kyo.test/", "direct"},
        {"http_proxy", {{"http_proxy", a}}, "http://kyo.test/", "http a.proxy:3128"},
        {"without a scheme", {{"http_proxy", "a.proxy:3128"}}, "http://kyo.test/", "http a.proxy:3128"},
        {"without a port", {{"http_proxy", "a.proxy"}}, "http://kyo.test/", "http a.proxy:1080"},
        {"a path after it", {{"http_proxy", "http://a.proxy:3128/"}}, "http://kyo.test/", "http a.proxy:3128"},
        {"upper-case HTTP_PROXY is not read", {{"HTTP_PROXY", a}}, "http://kyo.test/", "direct"},
        {"http_proxy is not for https", {{"http_proxy", a}}, "https://kyo.test/", "direct"},
        {"https_proxy", {{"https_proxy", a}}, "https://kyo.test/", "http a.proxy:3128"},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", a}}, "https://kyo.test/", "http a.proxy:3128"},
        {"https_proxy before HTTPS_PROXY", {{"https_proxy", a}, {"HTTPS_PROXY", "b.proxy:1"}}, "https://kyo.test/",
         "http a.proxy:3128"},
        {"https_proxy is not for http", {{"https_proxy", a}}, "http://kyo.test/", "direct"},
        {"all_proxy", {{"all_proxy", "b.proxy:8080"}}, "http://kyo.test/", "http b.proxy:8080"},
        {"ALL_PROXY", {{"ALL_PROXY", "b.proxy:8080"}}, "https://kyo.test/", "http b.proxy:8080"},
        {"the scheme's own before all_proxy", {{"http_proxy", a}, {"all_proxy", "b.proxy:1"}}, "http://kyo.test/",
         "http a.proxy:3128"},
        {"an empty one is unset", {{"http_proxy", ""}, {"all_proxy", "b.proxy:8080"}}, "http://kyo.test/",
         "http b.proxy:8080"},
        {"a blank one is unset", {{"https_proxy", " "}, {"all_proxy", "b.proxy:8080"}}, "https://kyo.test/",
         "http b.proxy:8080"},
        {"a blank HTTPS_PROXY is unset", {{"HTTPS_PROXY", "\t "}, {"ALL_PROXY", "b.proxy:8080"}},
         "https://kyo.test/", "http b.proxy:8080"},
        {"blank everywhere is direct", {{"https_proxy", " "}, {"all_proxy", " "}}, "https://kyo.test/", "direct"},
        {"HTTPS_PROXY before all_proxy", {{"HTTPS_PROXY", a}, {"all_proxy", "b.proxy:1"}}, "https://kyo.test/",
         "http a.proxy:3128"},
        {"all_proxy before ALL_PROXY", {{"all_proxy", a}, {"ALL_PROXY", "b.proxy:1"}}, "https://kyo.test/",
         "http a.proxy:3128"},
        {"socks5h", {{"all_proxy", "socks5h://s.proxy:9050"}}, "https://kyo.test/", "socks5h s.proxy:9050"},
        {"socks5", {{"all_proxy", "SOCKS5://s.proxy"}}, "https://kyo.test/", "socks5 s.proxy:1080"},
        {"socks4 is not used", {{"https_proxy", "socks4://s.proxy:1080"}}, "https://kyo.test/", "fault"},
        {"an https proxy is not used", {{"https_proxy", "https://a.proxy:443"}}, "https://kyo.test/", "fault"},
        {"a port that is no number", {{"http_proxy", "a.proxy:port"}}, "http://kyo.test/", "fault"},
        // no_proxy
        {"no_proxy names the host", {{"http_proxy", a}, {"no_proxy", "kyo.test"}}, "http://kyo.test/", "direct"},
        {"NO_PROXY", {{"http_proxy", a}, {"NO_PROXY", "kyo.test"}}, "http://kyo.test/", "direct"},
        {"a domain covers its hosts", {{"http_proxy", a}, {"no_proxy", "kyo.test"}}, "http://api.kyo.test/",
         "direct"},
        {"with a leading dot", {{"http_proxy", a}, {"no_proxy", ".kyo.test"}}, "http://api.kyo.test/", "direct"},
        {"a leading dot covers the domain itself", {{"http_proxy", a}, {"no_proxy", ".kyo.test"}},
         "http://kyo.test/", "direct"},
        {"not a name that only ends alike", {{"http_proxy", a}, {"no_proxy", "kyo.test"}}, "http://xkyo.test/",
         "http a.proxy:3128"},
        {"letter case does not count", {{"http_proxy", a}, {"no_proxy", "KYO.Test"}}, "http://kyo.test/", "direct"},
        {"a final dot does not count", {{"http_proxy", a}, {"no_proxy", "kyo.test."}}, "http://kyo.test./",
         "direct"},
        {"star", {{"http_proxy", a}, {"no_proxy", "*"}}, "http://kyo.test/", "direct"},
        {"star covers https too", {{"https_proxy", a}, {"no_proxy", "*"}}, "https://kyo.test/", "direct"},
        {"star inside a list is a name", {{"http_proxy", a}, {"no_proxy", "other.test,*"}}, "http://kyo.test/",
         "http a.proxy:3128"},
        {"comma list", {{"http_proxy", a}, {"no_proxy", "other.test,kyo.test"}}, "http://kyo.test/", "direct"},
        {"blanks around commas", {{"http_proxy", a}, {"no_proxy", " other.test , kyo.test "}}, "http://kyo.test/",
         "direct"},
        {"blank list", {{"http_proxy", a}, {"no_proxy", "other.test kyo.test"}}, "http://kyo.test/", "direct"},
        {"an entry with a port matches no host", {{"http_proxy", a}, {"no_proxy", "kyo.test:8787"}},
         "http://kyo.test:8787/", "http a.proxy:3128"},
        {"no_proxy before NO_PROXY", {{"http_proxy", a}, {"no_proxy", "other.test"}, {"NO_PROXY", "kyo.test"}},
         "http://kyo.test/", "http a.proxy:3128"},
        {"an IP address", {{"http_proxy", a}, {"no_proxy", "10.1.2.3"}}, "http://10.1.2.3:8787/", "direct"},
        {"another IP address", {{"http_proxy", a}, {"no_proxy", "10.1.2.4"}}, "http://10.1.2.3/",
         "http a.proxy:3128"},
        {"a network", {{"http_proxy", a}, {"no_proxy", "10.0.0.0/8"}}, "http://10.1.2.3/", "direct"},
        {"outside the network", {{"http_proxy", a}, {"no_proxy", "10.0.0.0/16"}}, "http://10.1.2.3/",
         "http a.proxy:3128"},
        {"an IPv6 address", {{"http_proxy", a}, {"no_proxy", "fd00::5"}}, "http://[fd00::5]:8787/", "direct"},
        {"an IPv6 network", {{"http_proxy", a}, {"no_proxy", "fd00::/16"}}, "http://[fd00::5]/", "direct"},
        {"an IPv6 address covers only itself", {{"http_proxy", a}, {"no_proxy", "fd00::5"}}, "http://[fd00::6]/",
         "http a.proxy:3128"},
        {"nor the address just above", {{"http_proxy", a}, {"no_proxy", "fd00::5"}}, "http://[fd00::1:5]/",
         "http a.proxy:3128"},
        {"an IPv6 prefix of part of a byte", {{"http_proxy", a}, {"no_proxy", "fd00::/12"}}, "http://[fd0f:1::5]/",
         "direct"},
        {"past a prefix of part of a byte", {{"http_proxy", a}, {"no_proxy", "fd00::/12"}}, "http://[fd10::5]/",
         "http a.proxy:3128"},
        {"an IPv6 prefix of 127 bits", {{"http_proxy", a}, {"no_proxy", "fd00::4/127"}}, "http://[fd00::5]/",
         "direct"},
        {"past a prefix of 127 bits", {{"http_proxy", a}, {"no_proxy", "fd00::4/127"}}, "http://[fd00::6]/",
         "http a.proxy:3128"},
        {"an IPv4 prefix of part of a byte", {{"http_proxy", a}, {"no_proxy", "10.16.0.0/12"}}, "http://10.31.2.3/",
         "direct"},
        {"past an IPv4 prefix of part of a byte", {{"http_proxy", a}, {"no_proxy", "10.16.0.0/12"}},
         "http://10.32.2.3/", "http a.proxy:3128"},
        {"a name does not cover an address", {{"http_proxy", a}, {"no_proxy", "kyo.test"}}, "http://10.1.2.3/",
         "http a.proxy:3128"},
        // kyo-cli's own rule: this computer is reached directly.
        {"loopback address", {{"http_proxy", a}}, "http://127.0.0.1:8787/", "direct"},
        {"localhost", {{"https_proxy", a}}, "https://LOCALHOST:8787/", "direct"},
        {"IPv6 loopback", {{"http_proxy", a}}, "http://[::1]:8787/", "direct"},
        {"localhost with a final dot", {{"http_proxy", a}}, "http://localhost.:8787/", "direct"},
        {"a name under localhost", {{"http_proxy", a}}, "http://sub.LOCALHOST:8787/", "direct"},
        {"a name under localhost, final dot", {{"all_proxy", a}}, "https://a.b.localhost./", "direct"},
        {"not a name that only ends alike", {{"http_proxy", a}}, "http://notlocalhost/", "http a.proxy:3128"},
        {"nor one that goes on", {{"http_proxy", a}}, "http://localhost.kyo.test/", "http a.proxy:3128"},
        {"the whole 127 network", {{"http_proxy", a}}, "http://127.255.0.9/", "direct"},
        {"the unspecified IPv4 address", {{"http_proxy", a}}, "http://0.0.0.0:8787/", "direct"},
        {"the unspecified IPv6 address", {{"http_proxy", a}}, "http://[::]:8787/", "direct"},
        {"IPv4 loopback written as IPv6", {{"http_proxy", a}}, "http://[::ffff:127.0.0.1]:8787/", "direct"},
        {"an address beside loopback", {{"http_proxy", a}}, "http://128.0.0.1/", "http a.proxy:3128"},
    };
    for (const Row &row : rows) {
        const auto env = [&row](const char *name) { return row.env.value(name); };
        EXPECT_EQ(describe(proxyForUrl(QUrl(row.url), env)).toStdString(), row.chosen) << row.name;
    }
}

TEST(ProxyRules, CredentialsAndFaults)
{
    const auto env = [](const char *name) {
        return QByteArray(name) == "https_proxy" ? QByteArray("http://us%40er:p%3Ass@a.proxy:3128") : QByteArray();
    };
    const ProxyChoice choice = proxyForUrl(QUrl("https://kyo.test/"), env);
    EXPECT_EQ(choice.proxy.user(), "us@er");
    EXPECT_EQ(choice.proxy.password(), "p:ss");
    EXPECT_EQ(choice.variable, "https_proxy");
    // A fault names the variable and never shows the password.
    const auto socks4 = [](const char *name) {
        return QByteArray(name) == "all_proxy" ? QByteArray("socks4://user:secret@s.proxy:1080") : QByteArray();
    };
    const ProxyChoice refused = proxyForUrl(QUrl("http://kyo.test/"), socks4);
    EXPECT_TRUE(refused.fault.contains("all_proxy")) << refused.fault.toStdString();
    EXPECT_TRUE(refused.fault.contains("socks4://s.proxy:1080")) << refused.fault.toStdString();
    EXPECT_FALSE(refused.fault.contains("secret")) << refused.fault.toStdString();
    EXPECT_EQ(choice.label, "The proxy that https_proxy names (http://a.proxy:3128)");
}

TEST(ProxyRules, AnAddressThatIsNoUrlIsShownAsWritten)
{
    const char *const values[][2] = {
        {"http://127.0.0.1:abc", "(http://127.0.0.1:abc)"},
        {"http://user:secret@127.0.0.1:abc/", "(http://127.0.0.1:abc/)"},
        {"127.0.0.1:99999", "(http://127.0.0.1:99999)"},
        {"http://us@er:sec@ret@[fd00::1:3128", "(http://[fd00::1:3128)"},
    };
    for (const auto &value : values) {
        const auto env = [&value](const char *name) {
            return QByteArray(name) == "https_proxy" ? QByteArray(value[0]) : QByteArray();
        };
        const ProxyChoice choice = proxyForUrl(QUrl("https://kyo.test/"), env);
        EXPECT_EQ(choice.fault.toStdString(), "The proxy that https_proxy names " + std::string(value[1])
                                                  + " can't be used: it is not a proxy address (such as "
                                                    "http://proxy.example:3128).")
            << value[0];
    }
}

/*
 * Routes http and https requests to HttpReply and hands every other scheme to the base manager
 * unchanged. For each routed request, createRequest copies the raw headers in order, picks a proxy
 * through proxyFor, settles the redirect policy, reads any upload body whole, and builds the
 * reply. methodOf turns Qt's operation back into the verb text that HttpReply sends.
 */
#include "http/http_access_manager.h"

#include "http/http_reply.h"
#include "http/proxy_rules.h"

#include <QNetworkProxyFactory>
#include <QNetworkRequest>

namespace kyo {

namespace {

// Custom operations, and any operation not listed, take their verb from the request's
// CustomVerbAttribute.
QByteArray methodOf(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
{
    switch (operation) {
    case QNetworkAccessManager::GetOperation:
        return "GET";
    case QNetworkAccessManager::PostOperation:
        return "POST";
    case QNetworkAccessManager::PutOperation:
        return "PUT";
    case QNetworkAccessManager::DeleteOperation:
        return "DELETE";
    case QNetworkAccessManager::HeadOperation:
        return "HEAD";
    default:
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    }
}

// The proxy for the URL: the manager's own, or its factory's first choice
// that a plain socket can use, or, by default, the environment's as curl
// reads it (a factory defers to that with DefaultProxy).
http::ProxyChoice proxyFor(const QNetworkAccessManager &manager, const QUrl &url)
{
    QList<QNetworkProxy> choices;
    // A proxy set on the manager itself wins over the factory; with neither, choices stays empty
    // and the environment decides below.
    if (manager.proxy().type() != QNetworkProxy::DefaultProxy)
        choices = {manager.proxy()};
    else if (QNetworkProxyFactory *factory = manager.proxyFactory())
        choices = factory->queryProxy(QNetworkProxyQuery(url));
    // The first usable entry decides: a factory list of a caching-only proxy and then an HttpProxy
    // returns the HttpProxy, while a DefaultProxy entry hands over to the environment's rules.
    for (const QNetworkProxy &proxy : std::as_const(choices)) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy: {
            http::ProxyChoice chosen;
            chosen.proxy = proxy;
            return chosen;
        }
        case QNetworkProxy::DefaultProxy:
            return http::proxyForUrl(url);
        default:
            break;
        }
    }
    // A non-empty list with no usable entry yields an empty ProxyChoice rather than the
    // environment's.
    if (choices.isEmpty())
        return http::proxyForUrl(url);
    return {};
}

} // namespace

QNetworkReply *HttpAccessManager::createRequest(Operation operation, const QNetworkRequest &request,
                                                QIODevice *outgoingData)
{
    // The scheme is lowercased so that mixed-case schemes still match.
    const QString scheme = request.url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    // Headers are copied as raw name and value pairs in the request's order; HttpReply leaves out
    // the ones it writes itself.
    HttpReply::Headers headers;
    for (const QByteArray &name : request.rawHeaderList())
        headers.append({name, request.rawHeader(name)});
    HttpReply::Options options;
    const http::ProxyChoice proxy = proxyFor(*this, request.url());
    options.proxy = proxy.proxy;
    options.proxyFault = proxy.fault;
    options.proxyLabel = proxy.label;
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    // A per-request attribute overrides the manager's policy, so ManualRedirectPolicy on a request
    // stops following even when the manager would follow.
    const int chosen = policy.isValid() ? policy.toInt() : int(redirectPolicy());
    // Qt's "no less safe" following is narrowed to the same origin.
    options.followSameOrigin = chosen == QNetworkRequest::SameOriginRedirectPolicy
        || chosen == QNetworkRequest::NoLessSafeRedirectPolicy;
    // The upload device is drained whole here, so the body size is known before the reply is
    // built.
    const QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    return new HttpReply(methodOf(operation, request), request.url(), headers, body, options, this);
}

} // namespace kyo

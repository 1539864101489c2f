#include "http/http_access_manager.h"

#include "http/http_reply.h"

#include <QNetworkProxyFactory>
#include <QNetworkRequest>

namespace kyo {

namespace {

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

// The first proxy of the URL's choice that a plain socket can use.
QNetworkProxy proxyFor(const QNetworkAccessManager &manager, const QUrl &url)
{
    QList<QNetworkProxy> choices;
    if (manager.proxy().type() != QNetworkProxy::DefaultProxy)
        choices = {manager.proxy()};
    else
        choices = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    for (const QNetworkProxy &proxy : std::as_const(choices)) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy:
            return proxy;
        default:
            break;
        }
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

} // namespace

QNetworkReply *HttpAccessManager::createRequest(Operation operation, const QNetworkRequest &request,
                                                QIODevice *outgoingData)
{
    const QString scheme = request.url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return QNetworkAccessManager::createRequest(operation, request, outgoingData);
    HttpReply::Headers headers;
    for (const QByteArray &name : request.rawHeaderList())
        headers.append({name, request.rawHeader(name)});
    HttpReply::Options options;
    options.proxy = proxyFor(*this, request.url());
    const QVariant policy = request.attribute(QNetworkRequest::RedirectPolicyAttribute);
    const int chosen = policy.isValid() ? policy.toInt() : int(redirectPolicy());
    // Qt's "no less safe" following is narrowed to the same origin.
    options.followSameOrigin = chosen == QNetworkRequest::SameOriginRedirectPolicy
        || chosen == QNetworkRequest::NoLessSafeRedirectPolicy;
    const QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    return new HttpReply(methodOf(operation, request), request.url(), headers, body, options, this);
}

} // namespace kyo

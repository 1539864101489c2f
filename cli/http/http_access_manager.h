// A QNetworkAccessManager whose http and https requests are read by
// kyo-cli's own HttpReply (one connection per request, the proxy chosen for
// the URL as http/proxy_rules.h reads the environment, unless the manager
// names its own proxy or factory; the system's CA store), so that callers written for Qt's
// client keep their shape while the verdict on each reply is kyo-cli's.
// Other schemes go to Qt's client.
#pragma once

#include <QNetworkAccessManager>

namespace kyo {

class HttpAccessManager : public QNetworkAccessManager {
public:
    using QNetworkAccessManager::QNetworkAccessManager;

protected:
    QNetworkReply *createRequest(Operation operation, const QNetworkRequest &request,
                                 QIODevice *outgoingData) override;
};

} // namespace kyo

// Sends RUNS reading requests to URL through kyo-cli's request function,
// trusting the certificate CERT for https, and prints one JSON line: how
// many came back as a whole answer, how many were refused, and the texts
// of the refusals. Used by https_bench.py.
//
// usage: kyo-cli-https-verdicts URL CERT RUNS
#include "frontend/api_request.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: kyo-cli-https-verdicts URL CERT RUNS\n");
        return 2;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    QList<QSslCertificate> trusted = configuration.caCertificates();
    trusted += QSslCertificate::fromPath(QString::fromLocal8Bit(argv[2]));
    configuration.setCaCertificates(trusted);
    QSslConfiguration::setDefaultConfiguration(configuration);
    const QUrl url(QString::fromLocal8Bit(argv[1]));
    const int runs = std::atoi(argv[3]);
    int whole = 0;
    int refused = 0;
    QMap<QString, int> texts;
    for (int run = 0; run < runs; ++run) {
        const kyo::ApiResponse response = kyo::sendApiRequest(QStringLiteral("GET"), url, "k");
        if (response.status == 200) {
            ++whole;
        } else {
            ++refused;
            ++texts[response.errorText];
        }
    }
    QJsonObject counted;
    for (auto it = texts.cbegin(); it != texts.cend(); ++it)
        counted.insert(it.key(), it.value());
    const QJsonObject line{{"whole", whole}, {"refused", refused}, {"texts", counted}};
    std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    return 0;
}

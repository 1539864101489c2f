// Starts tests/cli/standin_server.py as a child process for the unit tests.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QFile>

#include <gtest/gtest.h>

class StandInProcess {
public:
    enum class Transport { Plain, Tls };

    // Over TLS the server's certificate is certificatePath(); a client
    // trusts it with trustCertificate().
    explicit StandInProcess(const QJsonArray &script, Transport transport = Transport::Plain)
        : tls_(transport == Transport::Tls)
    {
        // The script is written before the process starts so the server finds it at startup.
        QFile scriptFile(dir_.filePath("script.json"));
        scriptFile.open(QIODevice::WriteOnly);
        scriptFile.write(QJsonDocument(script).toJson());
        scriptFile.close();
        QStringList arguments{QStringLiteral(KYO_STANDIN_SERVER), scriptFile.fileName(), logPath()};
        if (tls_)
            arguments << QStringLiteral("--tls") << dir_.path();
        process_.start(QStringLiteral(KYO_PYTHON), arguments);
        process_.waitForStarted();
        // Waits up to ten seconds for the port line; if none arrives, toInt gives 0.
        process_.waitForReadyRead(10000);
        port_ = process_.readLine().trimmed().toInt();
    }
    ~StandInProcess()
    {
        // Closing stdin comes first, then five seconds to exit, a kill, and two more seconds to
        // reap the process.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(2000);
    }
    int port() const { return port_; }
    QString url(const QString &path) const
    {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls_ ? "https" : "http").arg(port_).arg(path);
    }
    QString certificatePath() const { return dir_.filePath("cert.pem"); }
    // Adds the server's certificate to the CA certificates of every TLS
    // socket made after this call.
    void trustCertificate() const
    {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> trusted = configuration.caCertificates();
        trusted += QSslCertificate::fromPath(certificatePath());
        configuration.setCaCertificates(trusted);
        // This changes the process-wide default, so it outlasts this object.
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    QString logPath() const { return dir_.filePath("log.jsonl"); }
    QList<QJsonObject> requests() const
    {
        QList<QJsonObject> list;
        QFile log(logPath());
        if (log.open(QIODevice::ReadOnly)) {
            // Blank lines are skipped; a line that isn't JSON yields an empty object.
            for (const QByteArray &line : log.readAll().split('\n')) {
                if (!line.trimmed().isEmpty())
                    list.append(QJsonDocument::fromJson(line).object());
            }
        }
        return list;
    }
    static QByteArray header(const QJsonObject &request, const QByteArray &name)
    {
        // Headers are [name, value] pairs; names match case-insensitively, the first match wins,
        // and no match gives an empty array.
        for (const QJsonValue &pair : request.value("headers").toArray()) {
            if (pair.toArray().at(0).toString().toLatin1().toLower() == name.toLower())
                return pair.toArray().at(1).toString().toUtf8();
        }
        return {};
    }
    static bool hasHeader(const QJsonObject &request, const QByteArray &name)
    {
        for (const QJsonValue &pair : request.value("headers").toArray()) {
            if (pair.toArray().at(0).toString().toLatin1().toLower() == name.toLower())
                return true;
        }
        return false;
    }
    static QByteArray body(const QJsonObject &request)
    {
        // Request bodies are logged as base64.
        return QByteArray::fromBase64(request.value("body").toString().toLatin1());
    }

private:
    QTemporaryDir dir_;
    bool tls_ = false;
    QProcess process_;
    int port_ = 0;
};

// The base URL and the API key of a run, and the stored key file cli-token.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>

namespace kyo {

// Set when the base URL's port came from the settings key devapi/port or its
// default.
extern std::atomic<bool> localPortGuessed;

struct BaseUrlResolution {
    bool valid = true;     // false: invalid --port (reported; exit status 2)
    QString baseUrl;       // normalised
    QString chosenBaseUrl; // from --url, --port or KYO_API_URL, else empty
};

QString normalisedBaseUrl(const QString &url);
// Resolves the base URL from the words, KYO_API_URL, the server of this
// container and the settings. executableFolder: the folder of kyo-cli.
BaseUrlResolution resolveBaseUrl(const QStringList &words, const QString &executableFolder);

// The port of the local server that the profile records: the port of the
// kyo-server of this container, else the settings key devapi/port.
int settingsServerPort();
int localServerPort(const QString &executableFolder);

QByteArray environmentApiKey();
// Empty when key can be sent; otherwise the sentence that refuses it, with
// origin (where the key came from) as its subject.
QString apiKeyProblem(const QByteArray &key, const QString &origin);
QString storedApiKeyPath();
QByteArray readStoredApiKey();
// Stores the key all-or-nothing; false when it could not be stored (the
// previous file is then unchanged).
bool storeApiKey(const QByteArray &key);
void removeStoredApiKey();
std::function<QByteArray()> apiKeyProvider(const QByteArray &environmentKey);

int runLoginWithKey(const QString &baseUrl, const QByteArray &key);
QString serverRootUrl(const QString &baseUrl);

// The installation id's container test: KYO_CONTAINER "1", a Kubernetes
// service host, or a container marker file.
bool installationInContainer();
QString currentInstallationId();

} // namespace kyo

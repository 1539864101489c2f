/*
 * Works out which server address kyo-cli talks to and which API key it sends, and keeps that key
 * in a cli-token file. resolveBaseUrl takes the first source present in this order: --url, --port,
 * KYO_API_URL, this container's server port, and finally the settings port. Each result is
 * normalised to end in /v1 or /v4. The key comes from KYO_API_KEY unless an isolated profile is in
 * use; otherwise the provider reads the stored file on every call. runLoginWithKey checks a key
 * against the server before storeApiKey writes it.
 */
#include "frontend/api_base_url.h"

#include "account/account_services.h"
#include "commands/api_error_reports.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"
#include "frontend/container_detection.h"
#include "frontend/profile_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSysInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kyo {

std::atomic<bool> localPortGuessed{false};

QString normalisedBaseUrl(const QString &url)
{
    QString result = url.trimmed();
    while (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    if (!result.endsWith(QLatin1String("/v4")) && !result.endsWith(QLatin1String("/v1")))
        result += QStringLiteral("/v1");
    return result;
}

BaseUrlResolution resolveBaseUrl(const QStringList &words, const QString &executableFolder)
{
    BaseUrlResolution resolution;
    const QString url = optionValue(words, QStringLiteral("--url"));
    // A blank --url counts as absent, so the next source is tried.
    if (!url.trimmed().isEmpty()) {
        resolution.baseUrl = normalisedBaseUrl(url);
        resolution.chosenBaseUrl = resolution.baseUrl;
        return resolution;
    }
    const QString port = optionValue(words, QStringLiteral("--port"));
    if (!port.isEmpty()) {
        bool ok = false;
        // "70000" parses but is outside 1..65535, and "0x10" does not parse at all; both print the
        // error and set valid to false without trying any other source.
        const int number = port.toInt(&ok, 10);
        if (!ok || number < 1 || number > 65535) {
            errorStream << "Invalid --port value.\n";
            errorStream.flush();
            resolution.valid = false;
            return resolution;
        }
        resolution.baseUrl = normalisedBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(number));
        resolution.chosenBaseUrl = resolution.baseUrl;
        return resolution;
    }
    const QString environmentUrl = qEnvironmentVariable("KYO_API_URL");
    if (!environmentUrl.trimmed().isEmpty()) {
        resolution.baseUrl = normalisedBaseUrl(environmentUrl);
        resolution.chosenBaseUrl = resolution.baseUrl;
        return resolution;
    }
    const int containerPort = containerServerPort(executableFolder);
    // A container server's port leaves chosenBaseUrl empty and does not set localPortGuessed.
    if (containerPort > 0) {
        resolution.baseUrl = normalisedBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(containerPort));
        return resolution;
    }
    resolution.baseUrl = normalisedBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(settingsServerPort()));
    // Only this last fallback sets the flag; nothing here clears it.
    localPortGuessed.store(true);
    return resolution;
}

int settingsServerPort()
{
    QSettings settings;
    // Without the key the port is 8787. Stored values are clamped, so 0 or a non-number gives 1
    // and 70000 gives 65535.
    return qBound(1, settings.value(QStringLiteral("devapi/port"), 8787).toInt(), 65535);
}

int localServerPort(const QString &executableFolder)
{
    const int containerPort = containerServerPort(executableFolder);
    return containerPort > 0 ? containerPort : settingsServerPort();
}

QByteArray environmentApiKey()
{
    // In an isolated profile KYO_API_KEY is ignored, so only the profile's stored key is used.
    if (!isolatedProfileFolder().isEmpty())
        return {};
    return qEnvironmentVariable("KYO_API_KEY").trimmed().toUtf8();
}

QString apiKeyProblem(const QByteArray &key, const QString &origin)
{
    // An empty result means the key may be sent.
    if (!hasControlCharacter(key))
        return {};
    return origin + QStringLiteral(" holds a line break or another control character, so kyo-cli won't send it. "
                                   "An API key is one line of printable characters.");
}

QString storedApiKeyPath()
{
    const QString profile = isolatedProfileFolder();
    if (!profile.isEmpty()) {
        // In an isolated profile the path is built by hand, with the organisation and application
        // names added only when they are set.
        QString folder = profile + QStringLiteral("/config");
        const QString organisation = QCoreApplication::organizationName();
        const QString application = QCoreApplication::applicationName();
        if (!organisation.isEmpty())
            folder += QLatin1Char('/') + organisation;
        if (!application.isEmpty())
            folder += QLatin1Char('/') + application;
        return QDir::cleanPath(folder) + QStringLiteral("/cli-token");
    }
    return profileLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/cli-token");
}

QByteArray readStoredApiKey()
{
    QFile file(storedApiKeyPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The file holds the key as base64; a file that cannot be opened yields an empty key.
    return QByteArray::fromBase64(file.readAll().trimmed());
}

bool storeApiKey(const QByteArray &key)
{
    const QString folder = profileLocation(QStandardPaths::AppConfigLocation);
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return false;
    const QString target = folder + QStringLiteral("/cli-token");
    // The key is written to a unique temporary file in the same folder and then renamed over
    // cli-token. A reader therefore sees either the whole old file or the whole new one.
    QByteArray temporary = QFile::encodeName(folder + QStringLiteral("/.cli-token-XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    const QByteArray text = key.toBase64();
    // The mode is set before any key bytes are written.
    bool ok = ::fchmod(fd, 0600) == 0;
    const char *data = text.constData();
    qsizetype left = text.size();
    // write may take fewer bytes than asked, so the loop advances past them; an interrupted call
    // is retried.
    while (ok && left > 0) {
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        data += written;
        left -= written;
    }
    // fsync makes the data reach the disk before the rename can expose the file.
    ok = ok && ::fsync(fd) == 0;
    // close sits left of &&, so the descriptor is closed even after an earlier failure.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.constData(), QFile::encodeName(target).constData()) == 0;
    // Any failed step removes the temporary file, leaving cli-token untouched.
    if (!ok)
        ::unlink(temporary.constData());
    return ok;
}

void removeStoredApiKey()
{
    QFile::remove(profileLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/cli-token"));
}

std::function<QByteArray()> apiKeyProvider(const QByteArray &environmentKey)
{
    // An empty environment key defers to the file, which is re-read on each call.
    return [environmentKey]() { return environmentKey.isEmpty() ? readStoredApiKey() : environmentKey; };
}

int runLoginWithKey(const QString &baseUrl, const QByteArray &key)
{
    // Health must answer exactly 200 and the jobs list any 2xx; only then is the key stored. On
    // other statuses, reportHttpError's value becomes the exit status.
    const ApiResponse health = sendApiRequest(QStringLiteral("GET"),
                                              QUrl(baseUrl + QStringLiteral("/health"), QUrl::TolerantMode), key);
    if (health.status != 200)
        return reportHttpError(health, baseUrl);
    const ApiResponse jobs = sendApiRequest(QStringLiteral("GET"),
                                            QUrl(baseUrl + QStringLiteral("/jobs"), QUrl::TolerantMode), key);
    if (jobs.status < 200 || jobs.status > 299)
        return reportHttpError(jobs, baseUrl);
    if (!storeApiKey(key)) {
        errorStream << "The key is valid, but Kyo could not store it securely. Use KYO_API_KEY instead.\n";
        errorStream.flush();
        // Exit status 5 means the key works but could not be kept.
        return 5;
    }
    outputStream << "Connected to Kyo. The API key is stored for this user.\n";
    outputStream.flush();
    return 0;
}

QString serverRootUrl(const QString &baseUrl)
{
    QString root = baseUrl.trimmed();
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    if (root.endsWith(QLatin1String("/v1")) || root.endsWith(QLatin1String("/v4")))
        root.chop(3);
    if (!root.isEmpty() && !root.contains(QLatin1String("://")))
        root.prepend(QStringLiteral("http://"));
    return root;
}

bool installationInContainer()
{
    // Only the exact value "1" counts; any other value falls through to the later tests.
    if (qgetenv("KYO_CONTAINER") == "1")
        return true;
    if (!qEnvironmentVariable("KUBERNETES_SERVICE_HOST").isEmpty())
        return true;
    return QFileInfo::exists(QStringLiteral("/.dockerenv"))
        || QFileInfo::exists(QStringLiteral("/run/.containerenv"));
}

QString currentInstallationId()
{
    QSettings settings;
    // A stored device id wins, then the cached id for this settings file; only then is a new id
    // derived from the machine and user inputs.
    const QString stored = settings.value(QStringLiteral("recommendations/deviceId")).toString().trimmed();
    if (!stored.isEmpty())
        return stored;
    const QString cached = cachedInstallationId(settings.fileName());
    if (!cached.isEmpty())
        return cached;
    InstallationIdInputs inputs;
    inputs.machineId = QSysInfo::machineUniqueId();
    inputs.realUserId = QString::number(::getuid());
    inputs.inContainer = installationInContainer();
    inputs.isolatedProfile = !isolatedProfileFolder().isEmpty();
    return installationId(settings, QStringLiteral("cli"), inputs);
}

} // namespace kyo

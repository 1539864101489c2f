/*
 * Reads what the app leaves for the command-line bridge: settings and an environment variable that
 * can turn its listener off, an agent token file beside the stored API key file, and the
 * listener's port. The port counts only while the recorded pid names a live process whose
 * executable is called kyo. Each function reads afresh, and settings are synced first so values
 * written by another process are seen.
 */
#include "mcp/listener_state.h"

#include "frontend/api_base_url.h"

#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace KyoCliMcp {

namespace {

// At most 512 bytes are read; after trimming, a token over 256 bytes is refused.
constexpr qsizetype agentTokenReadLimit = 512;
constexpr qsizetype agentTokenMaxLength = 256;

bool isTokenByte(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool processExists(qint64 pid)
{
    // Signal 0 sends nothing and only checks; a process that exists but may not be signalled also
    // reads as absent.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

} // namespace

bool isOffValue(const QVariant &value)
{
    // A missing value never turns anything off.
    if (!value.isValid() || value.isNull())
        return false;
    if (value.typeId() == QMetaType::QString || value.typeId() == QMetaType::QByteArray) {
        // Strings are trimmed and lowercased, so " Off" is off while an empty string is not, which
        // keeps an unset environment variable from turning the listener off.
        const QString text = value.toString().trimmed().toLower();
        return text == QLatin1String("0") || text == QLatin1String("false") || text == QLatin1String("off")
            || text == QLatin1String("no");
    }
    if (!value.canConvert<bool>())
        return false;
    return !value.toBool();
}

bool listenerTurnedOff()
{
    QSettings settings;
    settings.sync();
    // Any one of the three sources turning it off is enough.
    if (isOffValue(settings.value(QStringLiteral("mcp/listenerEnabled"))))
        return true;
    if (settings.value(QStringLiteral("mcp/off")).toBool())
        return true;
    return isOffValue(QVariant(QString::fromLocal8Bit(qgetenv("KYO_MCP_LISTENER"))));
}

QString agentTokenPath()
{
    const QString keyFile = kyo::storedApiKeyPath();
    const qsizetype slash = keyFile.lastIndexOf(QLatin1Char('/'));
    // No slash, or one only at the start (e.g. "/key"), gives no path.
    if (slash <= 0)
        return {};
    return keyFile.left(slash) + QStringLiteral("/agent-token");
}

QByteArray readAgentToken()
{
    const QString path = agentTokenPath();
    if (path.isEmpty())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray token = file.read(agentTokenReadLimit).trimmed();
    if (!token.startsWith(agentTokenPrefix) || token.size() > agentTokenMaxLength)
        return {};
    for (const char c : token) {
        if (!isTokenByte(c))
            return {};
    }
    return token;
}

QString processExecutableName(qint64 pid)
{
    char target[4096];
    const QByteArray link = "/proc/" + QByteArray::number(pid) + "/exe";
    // readlink writes no terminating NUL, so only `length` bytes are used.
    const ssize_t length = ::readlink(link.constData(), target, sizeof(target) - 1);
    if (length <= 0)
        return {};
    QString path = QString::fromLocal8Bit(target, length);
    // Linux appends " (deleted)" (10 bytes) when the executable file has been replaced or removed.
    if (path.endsWith(QLatin1String(" (deleted)")))
        path.chop(10);
    return QFileInfo(path).fileName();
}

std::uint16_t runningListenerPort()
{
    QSettings settings;
    settings.sync();
    bool portOk = false;
    bool pidOk = false;
    const int port = settings.value(QStringLiteral("mcp/port")).toInt(&portOk);
    const qint64 pid = settings.value(QStringLiteral("mcp/pid")).toLongLong(&pidOk);
    // The pid must fit a 32-bit pid_t and the port must be a valid TCP port.
    if (!portOk || !pidOk || pid < 1 || pid > 2147483647 || port < 1 || port > 65535)
        return 0;
    if (!processExists(pid))
        return 0;
    // The pid may have been reused by another program since it was written.
    if (processExecutableName(pid).compare(QLatin1String("kyo"), Qt::CaseInsensitive) != 0)
        return 0;
    return static_cast<std::uint16_t>(port);
}

} // namespace KyoCliMcp

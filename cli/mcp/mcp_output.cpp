#include "mcp/mcp_output.h"

#include "mcp/json_helpers.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cerrno>
#include <unistd.h>

namespace KyoCliMcp {

void writeAll(int fd, const QByteArray &bytes)
{
    // Straight to the descriptor, so a line leaves in as few writes as the
    // pipe allows. Failures end the write silently: a vanished reader must
    // not end the bridge.
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}

void logNote(const QString &text)
{
    writeAll(STDERR_FILENO, "kyo-cli mcp: " + text.toUtf8() + '\n');
}

void writeJsonLine(const QJsonValue &value)
{
    QByteArray line = compactJson(value.isArray() ? value : QJsonValue(value.toObject()));
    line.append('\n');
    writeAll(STDOUT_FILENO, line);
}

void writeReplyBytes(const QByteArray &bytes)
{
    // Written as they are: parsing and writing them again would cost a
    // batch's answers several times over.
    if (!bytes.startsWith('{') && !bytes.startsWith('['))
        return;
    writeAll(STDOUT_FILENO, bytes);
    writeAll(STDOUT_FILENO, "\n");
}

} // namespace KyoCliMcp

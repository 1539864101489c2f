#include "mcp/mcp_output.h"

#include "mcp/json_helpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace KyoCliMcp {

namespace {

void writeBlock(std::FILE *stream, const QByteArray &bytes)
{
    // Results are ignored: a vanished reader must not end the bridge.
    (void)std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    (void)std::fflush(stream);
}

} // namespace

void logNote(const QString &text)
{
    writeBlock(stderr, "kyo-cli mcp: " + text.toUtf8() + '\n');
}

void writeJsonLine(const QJsonValue &value)
{
    QByteArray line = compactJson(value.isArray() ? value : QJsonValue(value.toObject()));
    line.append('\n');
    writeBlock(stdout, line);
}

void writeReplyBytes(const QByteArray &bytes)
{
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (document.isObject())
        writeJsonLine(document.object());
    else if (document.isArray())
        writeJsonLine(document.array());
}

} // namespace KyoCliMcp

// The tools kyo-cli mcp offers: definitions, optional handlers, and one call
// with argument checking and exactly one result per call.
#pragma once

#include "mcp/tool_definitions.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>

namespace KyoCliMcp {

struct KyoToolResult {
    QJsonValue structuredContent = QJsonValue(QJsonValue::Null);
    QString text;
    bool isError = false;
};

enum class KyoCallerKind : std::int32_t { Quartz = 0, McpHttp = 1, McpStdio = 2 };

// Who is calling; carried unchanged from the caller to the handler.
struct KyoToolContext {
    KyoCallerKind callerKind = KyoCallerKind::McpHttp;
    QString userId;
    QString role = QStringLiteral("member");
    QString keyId;
    bool owner = false;
    std::function<void()> callback;
};

using ToolReply = std::function<void(const KyoToolResult &)>;
using ToolHandler = std::function<void(const QJsonObject &, const KyoToolContext &, ToolReply)>;

KyoToolResult errorResult(const QString &code, const QString &message, const QString &hint);
QString resultText(const KyoToolResult &result);

class KyoToolRegistry {
public:
    struct Entry {
        KyoToolDefinition definition;
        ToolHandler handler;
        std::int32_t catalogueIndex = -1;
        std::int32_t registration = 0;
    };

    void registerTool(const KyoToolDefinition &definition, ToolHandler handler = {});
    void setFallbackHandler(ToolHandler handler);
    const Entry *findTool(const QString &name) const;
    bool hasTool(const QString &name) const;
    QList<const Entry *> listedTools() const;
    QJsonArray toolListJson() const;
    void call(const QString &name, const QJsonObject &arguments, const KyoToolContext &context,
              ToolReply reply) const;

    std::int32_t callTimeoutMs = 150000;

private:
    QList<Entry> entries;
    // toolListJson, made once until a tool is registered; every tools/list
    // answer shares it.
    mutable QJsonArray listed;
    mutable bool listedValid = false;
    ToolHandler fallbackHandler;
    std::int32_t registrationCounter = 0;
};

} // namespace KyoCliMcp

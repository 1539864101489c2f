/*
 * Keeps the tools a server offers and runs one call from lookup to reply. registerTool adds or
 * replaces an entry by name and records its position in the catalogue table. Listing puts
 * catalogue tools first in table order, then the others in registration order, and caches that
 * JSON until the next registration. call looks the tool up, checks and normalises its arguments
 * against the input schema, and picks the entry's handler or else the fallback. It wraps the
 * caller's reply so it fires at most once, with a single-shot timer that answers with a timeout
 * error if the handler has not replied by then.
 */
#include "mcp/tool_registry.h"

#include "mcp/argument_check.h"
#include "mcp/json_helpers.h"
#include "mcp/mcp_output.h"

#include <QJsonArray>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <unistd.h>
#include <memory>

namespace KyoCliMcp {

namespace {

// Shared by the guarded reply and the timeout lambda, so whichever of handler reply or timeout
// comes first wins; it lives as long as any copy of the guarded reply.
struct CallState {
    bool replied = false;
    QString name;
    ToolReply reply;
    QPointer<QTimer> timer;
};

} // namespace

// text stays empty, so resultText renders this object as compact JSON.
KyoToolResult errorResult(const QString &code, const QString &message, const QString &hint)
{
    KyoToolResult result;
    result.structuredContent = QJsonObject{
        {QStringLiteral("error_code"), code},
        {QStringLiteral("error"), message},
        {QStringLiteral("hint"), hint},
    };
    result.isError = true;
    return result;
}

QString resultText(const KyoToolResult &result)
{
    // Explicit text wins; otherwise the text comes from structuredContent, and a null or undefined
    // value gives an empty string.
    if (!result.text.isEmpty())
        return result.text;
    const QJsonValue &content = result.structuredContent;
    if (content.isObject() || content.isArray())
        return QString::fromUtf8(compactJson(content));
    if (content.isString())
        return content.toString();
    if (content.isBool() || content.isDouble())
        return valueText(content);
    return {};
}

void KyoToolRegistry::registerTool(const KyoToolDefinition &definition, ToolHandler handler)
{
    // Even a replacement clears the cache, because the definition may have changed.
    listedValid = false;
    for (Entry &entry : entries) {
        // Re-registering a name replaces its definition and handler in place but keeps its first
        // registration number, so its place among non-catalogue tools is unchanged.
        if (entry.definition.name == definition.name) {
            entry.definition = definition;
            entry.handler = std::move(handler);
            entry.catalogueIndex = toolTableIndex(definition.name);
            return;
        }
    }
    // registrationCounter only grows, giving a stable order to tools missing from the table
    // (catalogueIndex -1).
    entries.append(Entry{definition, std::move(handler), toolTableIndex(definition.name), registrationCounter});
    ++registrationCounter;
}

void KyoToolRegistry::setFallbackHandler(ToolHandler handler)
{
    fallbackHandler = std::move(handler);
}

const KyoToolRegistry::Entry *KyoToolRegistry::findTool(const QString &name) const
{
    // The pointer points into entries, and an append in registerTool may reallocate the list, so
    // it must not be kept across registrations.
    for (const Entry &entry : entries) {
        if (entry.definition.name == name)
            return &entry;
    }
    return nullptr;
}

bool KyoToolRegistry::hasTool(const QString &name) const
{
    return findTool(name) != nullptr;
}

QList<const KyoToolRegistry::Entry *> KyoToolRegistry::listedTools() const
{
    QList<const Entry *> listed;
    for (const Entry &entry : entries)
        listed.append(&entry);
    // For example, catalogue indices 3, 0 and two -1 entries registered as 0 and 5 come out
    // ordered 0, 3, reg 0, reg 5.
    std::stable_sort(listed.begin(), listed.end(), [](const Entry *a, const Entry *b) {
        const bool aListed = a->catalogueIndex >= 0;
        const bool bListed = b->catalogueIndex >= 0;
        if (aListed != bListed)
            return aListed;
        if (aListed)
            return a->catalogueIndex < b->catalogueIndex;
        return a->registration < b->registration;
    });
    return listed;
}

QJsonArray KyoToolRegistry::toolListJson() const
{
    // listed and listedValid are mutable so that this const method can fill the cache.
    if (!listedValid) {
        QJsonArray tools;
        for (const Entry *entry : listedTools())
            tools.append(toolJson(entry->definition));
        listed = tools;
        listedValid = true;
    }
    return listed;
}

void KyoToolRegistry::call(const QString &name, const QJsonObject &arguments, const KyoToolContext &context,
                           ToolReply reply) const
{
    const Entry *entry = findTool(name);
    // Each early failure answers synchronously with an error result; a null reply is tolerated and
    // the error is then dropped.
    if (!entry) {
        if (reply)
            reply(errorResult(QStringLiteral("unknown_tool"), QStringLiteral("Kyo has no tool named %1.").arg(name),
                              QStringLiteral("List the tools again and use one of their names.")));
        return;
    }
    QJsonObject normalized;
    // The handler receives the normalized arguments, not the raw ones; any non-empty error string
    // counts as failure.
    const QString error = validateArguments(entry->definition.inputSchema, arguments, &normalized);
    if (!error.isEmpty()) {
        if (reply)
            reply(errorResult(QStringLiteral("invalid_arguments"), error,
                              QStringLiteral("Fix the arguments as the tool's input schema describes, then call it again.")));
        return;
    }
    // The entry's own handler takes precedence; entries registered without one fall back to the
    // shared handler.
    const ToolHandler handler = entry->handler ? entry->handler : fallbackHandler;
    if (!handler) {
        if (reply)
            reply(errorResult(QStringLiteral("tool_unavailable"), QStringLiteral("%1 isn't available here.").arg(name),
                              QStringLiteral("Some tools need the Kyo app rather than a Kyo server.")));
        return;
    }

    auto state = std::make_shared<CallState>();
    state->name = name;
    state->reply = std::move(reply);
    // The caller's reply is moved out and cleared before it is invoked, so a reentrant call sees
    // replied already true, and the caller's captures are released after the single delivery.
    const ToolReply guarded = [state](const KyoToolResult &result) {
        if (state->replied) {
            writeAll(STDERR_FILENO, "mcp: ignored a second reply from tool " + state->name.toUtf8() + '\n');
            return;
        }
        state->replied = true;
        if (state->timer) {
            state->timer->stop();
            state->timer->deleteLater();
        }
        ToolReply callerReply = std::move(state->reply);
        state->reply = nullptr;
        if (callerReply)
            callerReply(result);
    };

    // The handler may reply inside this call; then replied is already true and no timer is
    // created.
    handler(normalized, context, guarded);

    if (!state->replied) {
        // The timer has no parent and is freed only by deleteLater in guarded, which runs on both
        // paths because the timeout lambda also calls guarded. It needs a running event loop; with
        // the 150000 ms default it fires after 150 s.
        auto *timer = new QTimer;
        timer->setSingleShot(true);
        state->timer = timer;
        QObject::connect(timer, &QTimer::timeout, timer, [guarded] {
            guarded(errorResult(QStringLiteral("timeout"), QStringLiteral("Kyo didn't finish this in time."),
                                QStringLiteral("Try again. A long job keeps running: follow it with wait_for_job.")));
        });
        timer->start(callTimeoutMs);
    }
}

} // namespace KyoCliMcp

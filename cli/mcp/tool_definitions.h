// Kyo's MCP tool definitions: the record, the schema builders, the ordered
// table of the 24 tools and the JSON form of one tool in a tools/list answer.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace KyoCliMcp {

enum class KyoToolAvailability : std::int32_t { Everywhere = 0, AppOnly = 1, ServerOnly = 2 };

struct KyoToolDefinition {
    QString name;
    QString title;
    QString description;
    QJsonObject inputSchema;
    bool readOnlyHint = false;
    bool destructiveHint = false;
    bool idempotentHint = false;
    bool openWorldHint = false;
    KyoToolAvailability availability = KyoToolAvailability::Everywhere;
};

// Appended to the description of every tool that starts a job.
extern const QString jobStartNote;

// The process-wide table, built on first use.
const QList<KyoToolDefinition> &toolTable();
// Position of the first tool named exactly `name`, -1 when none.
int toolTableIndex(const QString &name);
QJsonObject toolJson(const KyoToolDefinition &definition);
QList<KyoToolDefinition> buildToolTable();

QJsonObject objectSchema(const QJsonObject &properties, const QStringList &required);
QJsonObject stringSchema(const QString &description, int maxLength);
QJsonObject languageListSchema(const QString &description);
QJsonObject trackIdSchema(const QString &description, bool allowNone);
QJsonObject idSchema(const QString &description);
QJsonObject enumSchema(const QStringList &values, const QString &description, const QString &defaultValue);
QJsonObject integerSchema(const QString &description, std::int32_t minimum, std::int32_t maximum,
                          std::int32_t defaultValue);
QJsonObject numberSchema(const QString &description, double minimum, double maximum);
QJsonObject booleanSchema(const QString &description, bool defaultValue);

} // namespace KyoCliMcp

/*
 * Builds the MCP tool catalogue and the JSON Schema pieces that its input schemas are made from.
 * The table comes from buildToolTable once, on the first toolTable call, and lasts for the
 * process. toolTableIndex searches it by exact name. toolJson turns one definition into the
 * tools/list shape. The schema helpers each return a standalone object, and the patterned string
 * kinds start from stringSchema, so they inherit its minLength of 1 and the given maxLength.
 */
#include "mcp/tool_definitions.h"

#include <QJsonArray>

namespace KyoCliMcp {

// The leading space lets this be appended straight after the last sentence of a tool description.
const QString jobStartNote = QStringLiteral(
    " This starts a job and returns at once with its job_id and status: follow it with wait_for_job "
    "(call it again while finished is false), because jobs can take minutes.");

const QList<KyoToolDefinition> &toolTable()
{
    // A function-local static is initialised once, and safely even if several threads call at
    // once; every later call returns the same reference, so the table never changes while the
    // process runs.
    static const QList<KyoToolDefinition> table = buildToolTable();
    return table;
}

int toolTableIndex(const QString &name)
{
    const QList<KyoToolDefinition> &table = toolTable();
    for (qsizetype i = 0; i < table.size(); ++i) {
        if (table.at(i).name == name)
            return static_cast<int>(i);
    }
    return -1;
}

QJsonObject toolJson(const KyoToolDefinition &definition)
{
    // The title appears both at top level and inside annotations, and all four hints are always
    // written, false ones included.
    const QJsonObject annotations{
        {QStringLiteral("title"), definition.title},
        {QStringLiteral("readOnlyHint"), definition.readOnlyHint},
        {QStringLiteral("destructiveHint"), definition.destructiveHint},
        {QStringLiteral("idempotentHint"), definition.idempotentHint},
        {QStringLiteral("openWorldHint"), definition.openWorldHint},
    };
    return QJsonObject{
        {QStringLiteral("name"), definition.name},
        {QStringLiteral("title"), definition.title},
        {QStringLiteral("description"), definition.description},
        {QStringLiteral("inputSchema"), definition.inputSchema},
        {QStringLiteral("annotations"), annotations},
    };
}

QJsonObject objectSchema(const QJsonObject &properties, const QStringList &required)
{
    // additionalProperties false leaves any argument name not listed in properties outside the
    // schema; "required" is left out entirely rather than written as an empty array.
    QJsonObject schema{
        {QStringLiteral("type"), QStringLiteral("object")},
        {QStringLiteral("properties"), properties},
        {QStringLiteral("additionalProperties"), false},
    };
    if (!required.isEmpty())
        schema.insert(QStringLiteral("required"), QJsonArray::fromStringList(required));
    return schema;
}

QJsonObject stringSchema(const QString &description, int maxLength)
{
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("string")},
        {QStringLiteral("description"), description},
        {QStringLiteral("minLength"), 1},
        {QStringLiteral("maxLength"), maxLength},
    };
}

namespace {

QJsonObject patternedString(const QString &description, int maxLength, const QString &pattern)
{
    QJsonObject schema = stringSchema(description, maxLength);
    // The pattern is added on top of the length limits from stringSchema, and the anchored
    // patterns below must match the whole value.
    schema.insert(QStringLiteral("pattern"), pattern);
    return schema;
}

} // namespace

QJsonObject languageListSchema(const QString &description)
{
    // Accepts a comma-separated list of tags such as "en, pt-BR,zh_Hant": each tag is 2 or 3
    // letters, then any number of 1–8 character alphanumeric subtags joined by - or _, with spaces
    // allowed around commas and at either end.
    return patternedString(description, 1184,
                           QStringLiteral("^ *[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{1,8})*(?: *, *[A-Za-z]{2,3}"
                                          "(?:[-_][A-Za-z0-9]{1,8})*)* *$"));
}

QJsonObject trackIdSchema(const QString &description, bool allowNone)
{
    // "12" and "default" pass either way, "none" passes only with allowNone, and "-1" or "1234567"
    // never pass.
    return patternedString(description, 16,
                           allowNone ? QStringLiteral("^(?:[0-9]{1,6}|default|none)$")
                                     : QStringLiteral("^(?:[0-9]{1,6}|default)$"));
}

QJsonObject idSchema(const QString &description)
{
    // One or more ASCII letters, digits, underscores or hyphens, at most 128 characters.
    return patternedString(description, 128, QStringLiteral("^[A-Za-z0-9_-]+$"));
}

QJsonObject enumSchema(const QStringList &values, const QString &description, const QString &defaultValue)
{
    QJsonObject schema{
        {QStringLiteral("type"), QStringLiteral("string")},
        {QStringLiteral("enum"), QJsonArray::fromStringList(values)},
        {QStringLiteral("description"), description},
    };
    // An empty defaultValue means no default key, so an empty string can never be advertised as
    // the default.
    if (!defaultValue.isEmpty())
        schema.insert(QStringLiteral("default"), defaultValue);
    return schema;
}

QJsonObject integerSchema(const QString &description, std::int32_t minimum, std::int32_t maximum,
                          std::int32_t defaultValue)
{
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("integer")},
        {QStringLiteral("description"), description},
        {QStringLiteral("minimum"), minimum},
        {QStringLiteral("maximum"), maximum},
        {QStringLiteral("default"), defaultValue},
    };
}

QJsonObject numberSchema(const QString &description, double minimum, double maximum)
{
    // Unlike the integer and boolean schemas, this one carries bounds but no default.
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("number")},
        {QStringLiteral("description"), description},
        {QStringLiteral("minimum"), minimum},
        {QStringLiteral("maximum"), maximum},
    };
}

QJsonObject booleanSchema(const QString &description, bool defaultValue)
{
    return QJsonObject{
        {QStringLiteral("type"), QStringLiteral("boolean")},
        {QStringLiteral("description"), description},
        {QStringLiteral("default"), defaultValue},
    };
}

} // namespace KyoCliMcp

// Checking a tool call's arguments against the tool's input schema: a small
// subset of JSON Schema, first problem only, one plain sentence naming the
// argument, and the arguments normalized (nulls of optional members dropped,
// defaults filled in).
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace KyoCliMcp {

// Empty when the arguments pass; then *normalized (when given) holds them.
QString validateArguments(const QJsonObject &schema, const QJsonObject &arguments,
                          QJsonObject *normalized = nullptr);
QString checkValue(const QJsonObject &schema, const QJsonValue &value, const QString &path,
                   QJsonValue *normalized);
QString checkObject(const QJsonObject &schema, const QJsonObject &object, const QString &path,
                    QJsonObject *normalized);
bool matchesType(const QString &typeName, const QJsonValue &value);
QString childPath(const QString &parentPath, const QString &name);
// One-line text of a value: strings quoted (nothing escaped), numbers as %.15g.
QString valueText(const QJsonValue &value);

} // namespace KyoCliMcp

// Lenient reading of reply members for the text views: a member that is
// missing or of another type never stops a view.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace kyo {

// The member as text; empty unless it is a JSON string.
QString textMember(const QJsonObject &object, const char *name);
// True only for JSON true.
bool flagMember(const QJsonObject &object, const char *name);
// The member when it is a whole JSON number within the signed 32-bit range,
// else 0.
int wholeNumberMember(const QJsonObject &object, const char *name);
// A whole number read from a JSON value by the same rule.
int wholeNumberValue(const QJsonValue &value);
// The member when it is an object (an array), else an empty one.
QJsonObject objectMember(const QJsonObject &object, const char *name);
QJsonArray arrayMember(const QJsonObject &object, const char *name);

} // namespace kyo

/*
 * Reads typed members of JSON objects leniently: each helper checks the value's JSON type and
 * returns an empty or zero default when it is absent or of another type.
 */
#include "commands/reply_members.h"

#include <QJsonValue>

#include <cmath>

namespace kyo {

QString textMember(const QJsonObject &object, const char *name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    return value.isString() ? value.toString() : QString();
}

bool flagMember(const QJsonObject &object, const char *name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    return value.isBool() && value.toBool();
}

int wholeNumberValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double number = value.toDouble();
    // Rejects NaN, infinities, fractions and values outside the int range, so 3.5 and 3e10 both
    // give 0; a numeric string such as "7" gives 0 too, because only JSON numbers pass.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -2147483648.0 || number > 2147483647.0)
        return 0;
    return int(number);
}

int wholeNumberMember(const QJsonObject &object, const char *name)
{
    return wholeNumberValue(object.value(QLatin1String(name)));
}

QJsonObject objectMember(const QJsonObject &object, const char *name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    return value.isObject() ? value.toObject() : QJsonObject();
}

QJsonArray arrayMember(const QJsonObject &object, const char *name)
{
    const QJsonValue value = object.value(QLatin1String(name));
    return value.isArray() ? value.toArray() : QJsonArray();
}

} // namespace kyo

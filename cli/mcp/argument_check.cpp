/*
 * Checks a JSON value against a schema object and builds a normalized copy, stopping at the first
 * problem and returning it as one sentence; an empty string means the value passed.
 * validateArguments starts checkValue at the empty path. checkValue tests type, enum and numeric
 * bounds, then hands strings to checkString, arrays to checkArray and objects to checkObject. The
 * last two call checkValue again for each element or declared property, so the check recurses down
 * the schema. Each level writes through its normalized pointer only on success, and the path grows
 * by childPath or an index suffix so the message names the argument.
 */
#include "mcp/argument_check.h"

#include "mcp/json_helpers.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace KyoCliMcp {

namespace {

// 2^53 − 1: past this magnitude a double can no longer hold every whole number exactly, so larger
// whole numbers fail the "integer" type.
constexpr double largestExactInteger = 9007199254740991.0;

// An empty path means the top-level arguments object itself, so its messages say "arguments".
QString messageName(const QString &path)
{
    return path.isEmpty() ? QStringLiteral("arguments") : path;
}

// Words for a "must be ..." message; an unknown type name is shown as it stands.
QString typeDescription(const QString &typeName)
{
    if (typeName == QLatin1String("object"))
        return QStringLiteral("an object");
    if (typeName == QLatin1String("string"))
        return QStringLiteral("a string");
    if (typeName == QLatin1String("number"))
        return QStringLiteral("a number");
    if (typeName == QLatin1String("integer"))
        return QStringLiteral("a whole number");
    if (typeName == QLatin1String("boolean"))
        return QStringLiteral("true or false");
    if (typeName == QLatin1String("array"))
        return QStringLiteral("a list");
    if (typeName == QLatin1String("null"))
        return QStringLiteral("null");
    return typeName;
}

// At most 15 significant digits, so 0.1 prints as 0.1 without a binary rounding tail, and 1e20
// prints as 1e+20.
QString numberText(double number)
{
    return QString::asprintf("%.15g", number);
}

// Count bounds compare as whole numbers, truncated toward zero.
double countBound(const QJsonValue &bound)
{
    // A bound of 2.9 becomes 2, so with minLength 2.9 a two-character string passes.
    return std::trunc(bound.toDouble());
}

// Escapes that JSON turns into control characters are shown by their escape; any other code is
// shown as four upper-case hex digits, e.g. 0x1b gives U+001B.
QString controlCharacterDescription(char16_t code)
{
    switch (code) {
    case 0x08: return QStringLiteral("backspace (\\b)");
    case 0x09: return QStringLiteral("tab (\\t)");
    case 0x0a: return QStringLiteral("line break (\\n)");
    case 0x0c: return QStringLiteral("form feed (\\f)");
    case 0x0d: return QStringLiteral("line break (\\r)");
    default:
        return QStringLiteral("control character (U+%1)")
            .arg(QString::number(code, 16).toUpper(), 4, QLatin1Char('0'));
    }
}

// Takes the last dotted segment and drops any index suffix, so "options.paths[2]" gives "paths",
// which counts because it contains "path"; a name ending in "folder" counts too.
bool isPathLikeField(const QString &path)
{
    QString field = path.mid(path.lastIndexOf(QLatin1Char('.')) + 1);
    const qsizetype bracket = field.indexOf(QLatin1Char('['));
    if (bracket >= 0)
        field.truncate(bracket);
    return field.contains(QLatin1String("path")) || field.endsWith(QLatin1String("folder"));
}

// Counts code points, not UTF-16 units, so a surrogate pair counts as one; a lone surrogate also
// counts as one. The length bounds use this count.
qsizetype codePointCount(const QString &text)
{
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

// "$" outside a bracketed class becomes "\z", the very end of the subject.
QString rewrittenPattern(const QString &pattern)
{
    // A plain "$" in a QRegularExpression also matches before a final line feed; with "\z", a
    // pattern such as "^[a-z]+$" rejects "abc\n".
    QString out;
    bool inClass = false;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        const QChar ch = pattern.at(i);
        // An escaped character is copied with its backslash and never opens or closes a class or
        // becomes an anchor, so "\$" stays a literal dollar and "\]" keeps a class open.
        if (ch == QLatin1Char('\\')) {
            out += ch;
            if (i + 1 < pattern.size())
                out += pattern.at(++i);
            continue;
        }
        // Inside a class "$" is literal and copied as is; the first unescaped "]" ends the class.
        if (inClass) {
            if (ch == QLatin1Char(']'))
                inClass = false;
            out += ch;
        } else if (ch == QLatin1Char('[')) {
            inClass = true;
            out += ch;
        } else if (ch == QLatin1Char('$')) {
            out += QStringLiteral("\\z");
        } else {
            out += ch;
        }
    }
    return out;
}

// Checks run in a fixed order and the first failure is returned: control characters in path-like
// fields, then the length bounds in code points, then the pattern.
QString checkString(const QJsonObject &schema, const QString &text, const QString &path)
{
    const QString name = messageName(path);
    // A control character 0x00–0x1f or 0x7f stops the check; "C:\temp" written in JSON arrives
    // with a tab, reported as character 3.
    if (isPathLikeField(path)) {
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t code = text.at(i).unicode();
            if (code < 0x20 || code == 0x7f) {
                return QStringLiteral("%1 has a %2 in it (character %3), which a path never has: in JSON a "
                                      "backslash starts an escape, so write each backslash in a Windows path "
                                      "twice (C:\\\\Users\\\\...) or use forward slashes (C:/Users/...).")
                    .arg(name, controlCharacterDescription(code), QString::number(i + 1));
            }
        }
    }
    const qsizetype length = codePointCount(text);
    const QJsonValue minLength = schema.value(QStringLiteral("minLength"));
    const QJsonValue maxLength = schema.value(QStringLiteral("maxLength"));
    // A string failing minLength gets its own wording when it is empty: minLength 1 and "" gives
    // "must not be empty".
    if (minLength.isDouble() && static_cast<double>(length) < countBound(minLength)) {
        if (text.isEmpty())
            return QStringLiteral("%1 must not be empty.").arg(name);
        return QStringLiteral("%1 must be at least %2 characters long.").arg(name, valueText(minLength));
    }
    if (maxLength.isDouble() && countBound(maxLength) < static_cast<double>(length))
        return QStringLiteral("%1 must be at most %2 characters long.").arg(name, valueText(maxLength));
    const QJsonValue pattern = schema.value(QStringLiteral("pattern"));
    // An empty or non-string pattern is ignored, and one that does not compile is not applied;
    // match() searches anywhere in the text, so only anchors in the pattern tie it to the ends.
    if (pattern.isString() && !pattern.toString().isEmpty()) {
        const QRegularExpression expression(rewrittenPattern(pattern.toString()));
        if (expression.isValid() && !expression.match(text).hasMatch())
            return QStringLiteral("%1 has the wrong form: %2.").arg(name, valueText(text));
    }
    return {};
}

// Checks the item-count bounds, then each element against "items", and rebuilds the array from the
// normalized elements; on the first failing element its message is returned and *normalized is
// left as it was.
QString checkArray(const QJsonObject &schema, const QJsonArray &array, const QString &path,
                   QJsonValue *normalized)
{
    const QString name = messageName(path);
    const QJsonValue minItems = schema.value(QStringLiteral("minItems"));
    const QJsonValue maxItems = schema.value(QStringLiteral("maxItems"));
    const double count = static_cast<double>(array.size());
    if (minItems.isDouble() && count < countBound(minItems))
        return QStringLiteral("%1 must have at least %2 items.").arg(name, valueText(minItems));
    if (maxItems.isDouble() && countBound(maxItems) < count)
        return QStringLiteral("%1 must have at most %2 items.").arg(name, valueText(maxItems));
    const QJsonValue items = schema.value(QStringLiteral("items"));
    // Without an object under "items", the elements are not checked and the array passes
    // unchanged.
    if (!items.isObject()) {
        *normalized = array;
        return {};
    }
    QJsonArray out;
    for (qsizetype i = 0; i < array.size(); ++i) {
        QJsonValue element;
        // Element paths build on the message name, so at the empty path the first element reads
        // "arguments[0]".
        const QString error = checkValue(items.toObject(), array.at(i),
                                         QStringLiteral("%1[%2]").arg(name, QString::number(i)), &element);
        if (!error.isEmpty())
            return error;
        out.append(element);
    }
    *normalized = out;
    return {};
}

} // namespace

QString valueText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    case QJsonValue::Double:
        return numberText(value.toDouble());
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Array:
    case QJsonValue::Object:
        return QString::fromUtf8(compactJson(value));
    // Undefined falls through to the same text as a JSON null.
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral("null");
}

QString childPath(const QString &parentPath, const QString &name)
{
    // Joins with a dot except under the empty top-level path: "mode" at the top stays "mode",
    // under "options" it becomes "options.mode".
    return parentPath.isEmpty() ? name : parentPath + QLatin1Char('.') + name;
}

bool matchesType(const QString &typeName, const QJsonValue &value)
{
    // An unknown type name matches no value. "number" rejects non-finite values, and "integer"
    // also bounds the magnitude by largestExactInteger.
    if (typeName == QLatin1String("object"))
        return value.isObject();
    if (typeName == QLatin1String("string"))
        return value.isString();
    if (typeName == QLatin1String("boolean"))
        return value.isBool();
    if (typeName == QLatin1String("array"))
        return value.isArray();
    if (typeName == QLatin1String("null"))
        return value.isNull();
    if (typeName == QLatin1String("number"))
        return value.isDouble() && std::isfinite(value.toDouble());
    if (typeName == QLatin1String("integer"))
        return isWholeNumber(value) && std::fabs(value.toDouble()) <= largestExactInteger;
    return false;
}

// Type comes first, then enum, then numeric bounds, then the checks for the value's kind. On
// success *normalized, when given, receives the value with arrays and objects rebuilt; strings,
// numbers, booleans and null pass unchanged.
QString checkValue(const QJsonObject &schema, const QJsonValue &value, const QString &path,
                   QJsonValue *normalized)
{
    const QString name = messageName(path);
    QStringList typeNames;
    const QJsonValue type = schema.value(QStringLiteral("type"));
    if (type.isString()) {
        typeNames.append(type.toString());
    } else if (type.isArray()) {
        // A non-string entry in a type list becomes an empty name, which matches no value.
        for (const QJsonValue &entry : type.toArray())
            typeNames.append(entry.isString() ? entry.toString() : QString());
    }
    if (!typeNames.isEmpty()) {
        bool matched = false;
        QStringList descriptions;
        for (const QString &typeName : typeNames) {
            // Every listed type is described, but the message is used only when none matched:
            // ["string", "null"] yields "must be a string or null".
            matched = matched || matchesType(typeName, value);
            descriptions.append(typeDescription(typeName));
        }
        if (!matched)
            return QStringLiteral("%1 must be %2.").arg(name, descriptions.join(QStringLiteral(" or ")));
    }

    const QJsonValue enumValue = schema.value(QStringLiteral("enum"));
    if (enumValue.isArray()) {
        const QJsonArray entries = enumValue.toArray();
        // Entries compare as JSON values, so 1 and 1.0 are the same entry while "1" and 1 are not.
        if (!entries.contains(value)) {
            QStringList texts;
            for (const QJsonValue &entry : entries)
                texts.append(valueText(entry));
            return QStringLiteral("%1 must be one of %2, not %3.")
                .arg(name, texts.join(QStringLiteral(", ")), valueText(value));
        }
    }

    // Both bounds are inclusive, and they apply to any number whatever type the schema declares.
    if (value.isDouble()) {
        const double number = value.toDouble();
        const QJsonValue minimum = schema.value(QStringLiteral("minimum"));
        const QJsonValue maximum = schema.value(QStringLiteral("maximum"));
        if (minimum.isDouble() && minimum.toDouble() > number)
            return QStringLiteral("%1 must be at least %2, not %3.")
                .arg(name, numberText(minimum.toDouble()), numberText(number));
        if (maximum.isDouble() && maximum.toDouble() < number)
            return QStringLiteral("%1 must be at most %2, not %3.")
                .arg(name, numberText(maximum.toDouble()), numberText(number));
    }

    QJsonValue result = value;
    if (value.isString()) {
        const QString error = checkString(schema, value.toString(), path);
        if (!error.isEmpty())
            return error;
    } else if (value.isArray()) {
        const QString error = checkArray(schema, value.toArray(), path, &result);
        if (!error.isEmpty())
            return error;
    } else if (value.isObject()) {
        QJsonObject object;
        const QString error = checkObject(schema, value.toObject(), path, &object);
        if (!error.isEmpty())
            return error;
        result = object;
    }
    if (normalized)
        *normalized = result;
    return {};
}

// Works on a copy of the object. It drops nulls of optional declared properties, rejects
// undeclared keys when additionalProperties is false, and checks required names. It then validates
// each declared property present and fills in the default of each one absent.
QString checkObject(const QJsonObject &schema, const QJsonObject &object, const QString &path,
                    QJsonObject *normalized)
{
    const QJsonValue propertiesValue = schema.value(QStringLiteral("properties"));
    const QJsonObject properties = propertiesValue.isObject() ? propertiesValue.toObject() : QJsonObject();
    QStringList required;
    const QJsonValue requiredValue = schema.value(QStringLiteral("required"));
    if (requiredValue.isArray()) {
        for (const QJsonValue &entry : requiredValue.toArray())
            required.append(entry.isString() ? entry.toString() : QString());
    }

    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // A null for a declared optional property counts as absent, so it can take the property's
        // default; a null for an undeclared key is kept.
        if (it.value().isNull() && properties.contains(it.key()) && !required.contains(it.key()))
            continue;
        out.insert(it.key(), it.value());
    }

    // Only an explicit false closes the object; a missing or object-valued additionalProperties
    // lets extra keys through unchecked.
    if (schema.value(QStringLiteral("additionalProperties")) == QJsonValue(false)) {
        for (auto it = out.begin(); it != out.end(); ++it) {
            if (properties.contains(it.key()))
                continue;
            // The first extra key in the copy's key order is reported; the allowed list gives the
            // schema's property names in QJsonObject's sorted key order.
            const QString allowed = properties.isEmpty()
                ? QStringLiteral("This tool takes no arguments.")
                : QStringLiteral("Allowed: %1.").arg(properties.keys().join(QStringLiteral(", ")));
            return QStringLiteral("%1 is not an argument of this tool. %2")
                .arg(childPath(path, it.key()), allowed);
        }
    }

    for (const QString &name : required) {
        // A required member set to null counts as missing, and a required name is enforced even
        // when properties does not declare it.
        if (!out.contains(name) || out.value(name).isNull())
            return QStringLiteral("%1 is required.").arg(childPath(path, name));
    }

    for (auto it = properties.begin(); it != properties.end(); ++it) {
        // A property whose schema is not an object is checked against an empty schema, which
        // accepts any value.
        const QJsonObject propertySchema = it.value().isObject() ? it.value().toObject() : QJsonObject();
        if (out.contains(it.key())) {
            QJsonValue member;
            const QString error = checkValue(propertySchema, out.value(it.key()), childPath(path, it.key()), &member);
            if (!error.isEmpty())
                return error;
            out.insert(it.key(), member);
        } else if (propertySchema.contains(QStringLiteral("default"))) {
            out.insert(it.key(), propertySchema.value(QStringLiteral("default")));
        }
    }
    if (normalized)
        *normalized = out;
    return {};
}

QString validateArguments(const QJsonObject &schema, const QJsonObject &arguments, QJsonObject *normalized)
{
    QJsonValue value;
    // The arguments go through checkValue as one value, so the root schema's type and enum apply
    // to the object itself; on failure *normalized is not touched.
    const QString error = checkValue(schema, arguments, QString(), &value);
    if (error.isEmpty() && normalized)
        *normalized = value.toObject();
    return error;
}

} // namespace KyoCliMcp

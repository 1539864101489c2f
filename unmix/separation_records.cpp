/*
 * Implements the rules for reading request and runtime_config values from JSON variants, choosing
 * each conversion by the variant's stored type: text, whole number, boolean and map. isNumber
 * groups the numeric types, and doubleToWhole narrows doubles into qint64 without undefined
 * behaviour. The cancellation check and the failure helper, which records and logs an error,
 * complete the file.
 */
#include "separation_records.h"

#include <QDebug>
#include <QLocale>

#include <cmath>
#include <limits>

namespace {

// Bool and QString are left out on purpose, so each caller handles them by its own rule.
bool isNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

// Casting a NaN or out-of-range double to qint64 is undefined, so NaN gives 0 and values at or
// beyond ±9.2e18 saturate; 1e19 gives the maximum, and -2.7 truncates to -2.
qint64 doubleToWhole(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9.2e18)
        return std::numeric_limits<qint64>::max();
    if (d <= -9.2e18)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(d);
}

} // namespace

QString variantText(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
    case QMetaType::Float:
        // Shortest round-trip form: 0.1 prints as "0.1" and 3.0 as "3".
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    case QMetaType::Int:
    case QMetaType::LongLong:
        return QString::number(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return QString::number(value.toULongLong());
    // Maps, lists and invalid variants give an empty string, which mapText callers read as a
    // missing entry.
    default:
        return QString();
    }
}

qint64 variantWholeNumber(const QVariant &value)
{
    // Tested before isNumber, which also accepts doubles, so doubles go through the saturating
    // conversion and not toLongLong.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float)
        return doubleToWhole(value.toDouble());
    if (isNumber(value))
        return value.toLongLong();
    if (value.typeId() == QMetaType::QString) {
        bool ok = false;
        // " 42 " gives 42; "4.5" or "abc" fails to parse and gives 0.
        const qint64 n = value.toString().trimmed().toLongLong(&ok);
        return ok ? n : 0;
    }
    if (value.typeId() == QMetaType::Bool)
        return value.toBool() ? 1 : 0;
    return 0;
}

bool variantBool(const QVariant &value)
{
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Any nonzero number counts as true, 0.5 included.
    if (isNumber(value))
        return value.toDouble() != 0.0;
    if (value.typeId() == QMetaType::QString) {
        const QString lower = value.toString().toLower();
        // Only empty, "0" and "false" in any case are false; the text is not trimmed, so " false",
        // "no" and "off" are true.
        return !(lower.isEmpty() || lower == QLatin1String("0") || lower == QLatin1String("false"));
    }
    return false;
}

QVariantMap variantObject(const QVariant &value)
{
    if (value.typeId() == QMetaType::QVariantMap)
        return value.toMap();
    return QVariantMap();
}

bool cancelRequested(const std::shared_ptr<std::atomic_bool> &flag)
{
    // A null flag means cancellation can never be requested.
    return flag && flag->load();
}

SeparationResult failSeparation(SeparationResult &result, const QString &text)
{
    result.error = text;
    qWarning().noquote() << QStringLiteral("unmix: %1").arg(text);
    return result;
}

/*
 * Chooses the chunk length, hop and CUDA graph flag for a separation run by merging the run's
 * configuration with the runtime description's "chunking" section. A profile name is settled
 * first; then each number is taken from the configuration, the chosen profile's settings or the
 * section itself, in that order, with fixed defaults last.
 */
#include "chunking_plan.h"

#include "separation_records.h"

#include <cmath>
#include <optional>

namespace {

QString planText(const QVariantMap &map, const QString &key)
{
    return variantText(map.value(key)).trimmed().toLower();
}

// Accepts integer, floating and trimmed string values; any other type, an unparsable string, NaN,
// zero or a negative number yields no value, so the caller moves on to the next source.
std::optional<double> planNumber(const QVariantMap &map, const QString &key)
{
    const QVariant value = map.value(key);
    bool ok = false;
    double number = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        number = value.toDouble();
        ok = true;
        break;
    case QMetaType::QString:
        number = value.toString().trimmed().toDouble(&ok);
        break;
    default:
        break;
    }
    if (!ok || std::isnan(number) || !(number > 0))
        return std::nullopt;
    return number;
}

double firstNumber(const QString &key, const QVariantMap &a, const QVariantMap &b,
                   const QVariantMap &c, double fallback)
{
    // Sources are tried in the order given, and a rejected value such as "0" in the first map
    // falls through to the second instead of stopping the search.
    for (const QVariantMap *map : {&a, &b, &c}) {
        if (auto n = planNumber(*map, key))
            return *n;
    }
    return fallback;
}

} // namespace

ChunkingPlan planChunking(const QVariantMap &runtimeConfig, const QVariantMap &runtimeDescription,
                          const QString &provider)
{
    const QVariantMap chunking = variantObject(runtimeDescription.value(QStringLiteral("chunking")));
    const QVariant profilesValue = chunking.value(QStringLiteral("quality_profiles"));
    const bool hasProfiles = profilesValue.typeId() == QMetaType::QVariantMap;
    const QVariantMap profiles = variantObject(profilesValue);

    QString requested = planText(runtimeConfig, QStringLiteral("profile"));
    if (requested.isEmpty())
        requested = planText(runtimeConfig, QStringLiteral("quality_profile"));

    QString chosen;
    if (!requested.isEmpty() && profiles.contains(requested)) {
        chosen = requested;
    }
    // A requested name that is not itself a profile may still end in one: "htdemucs-best" picks
    // "best" when that profile exists; suffixes are tried in the order fast, best, balanced.
    if (chosen.isEmpty() && hasProfiles) {
        for (const char *suffix : {"fast", "best", "balanced"}) {
            const QString name = QLatin1String(suffix);
            if (requested.endsWith(QLatin1Char('-') + name) && profiles.contains(name)) {
                chosen = name;
                break;
            }
        }
    }
    if (chosen.isEmpty()) {
        const QString quality = planText(runtimeConfig, QStringLiteral("quality"));
        if (!quality.isEmpty() && profiles.contains(quality))
            chosen = quality;
    }
    // With no match at all, CUDA gets "best" and every other provider gets "balanced", whether or
    // not the description defines that profile.
    if (chosen.isEmpty())
        chosen = provider == QLatin1String("CUDAExecutionProvider") ? QStringLiteral("best")
                                                                     : QStringLiteral("balanced");

    ChunkingPlan plan;
    // The reported profile keeps the requested text, so "htdemucs-best" is reported as asked even
    // though the "best" entry supplied the settings.
    plan.profile = requested.isEmpty() ? chosen : requested;
    const QVariantMap settings = variantObject(profiles.value(chosen));
    plan.chunkSeconds = firstNumber(QStringLiteral("chunk_seconds"), runtimeConfig, settings, chunking, 6.0);
    plan.hopSeconds = firstNumber(QStringLiteral("hop_seconds"), runtimeConfig, settings, chunking, 2.0);
    plan.cudaGraph = variantBool(runtimeConfig.value(QStringLiteral("cuda_graph")));
    return plan;
}

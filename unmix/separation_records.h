// Request and outcome records of one vocal separation, and the rules by which
// request values (JSON variants) are read.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>

namespace KyoAudioSeparatorA {

struct Options {
    QString source;
    int audioStreamIndex = -1;
    QString bundle;
    QString workspace;
    QString ffmpeg;
    QString device;
    bool requireGpu = false;
    QVariantMap runtimeConfig;
    QString jobTag;
    // Shared by every copy of the record; may be absent.
    std::shared_ptr<std::atomic_bool> cancelFlag;
    std::function<void(double)> progressCallback;
    std::function<void(const QString &)> providerCallback;
};

} // namespace KyoAudioSeparatorA

class ReplacedFile;

struct SeparationResult {
    QString vocals;
    QString error;
    QString provider;
    bool cancelled = false;
    // The earlier file that the vocals replaced at their path, kept until
    // the run's result is saved (null when there was none).
    std::shared_ptr<ReplacedFile> replacedVocals;
};

// Value reading rules shared by the request reader and every runtime_config key.
QString variantText(const QVariant &value);
qint64 variantWholeNumber(const QVariant &value);
bool variantBool(const QVariant &value);
QVariantMap variantObject(const QVariant &value);

// Text of a map entry, empty when missing (likewise for the others).
inline QString mapText(const QVariantMap &map, const QString &key) { return variantText(map.value(key)); }
inline bool mapBool(const QVariantMap &map, const QString &key) { return variantBool(map.value(key)); }

bool cancelRequested(const std::shared_ptr<std::atomic_bool> &flag);

// Sets the error, logs "unmix: <text>" as a warning and returns a copy.
SeparationResult failSeparation(SeparationResult &result, const QString &text);

// Entry of kyo-unmix-worker: request file in, result file out.
#pragma once

#include "separation_records.h"

#include <QVariantMap>

namespace KyoUnmixWorker {
int runWorker(int argc, char **argv);
}

KyoAudioSeparatorA::Options readSeparationRequest(const QVariantMap &request);
QVariantMap separationResultToMap(const SeparationResult &result);
QByteArray resultFileContent(const SeparationResult &result);
// Replaces the file at path by content whole; the reason when it cannot.
QString saveResultFile(const QString &path, const QByteArray &content);
QByteArray progressLine(double value);

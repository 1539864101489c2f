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
QByteArray progressLine(double value);

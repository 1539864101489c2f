// The separation entry with its one retry: without CUDA-graph capture, or on
// the processor after a CUDA architecture fault.
#pragma once

#include "separation_records.h"

SeparationResult isolateVocals(const KyoAudioSeparatorA::Options &request);

bool cudaGraphRetryWanted(const QString &error, const QVariantMap &runtimeConfig, const QString &device);
bool isCudaArchitectureError(const QString &error);
QVariantMap markCudaGraphRetry(QVariantMap runtimeConfig);
QVariantMap routeToCpu(QVariantMap runtimeConfig);

// The attempt that isolateVocals runs; replaceable so the retry rules can be
// exercised without a model.
using SeparationAttempt = SeparationResult (*)(const KyoAudioSeparatorA::Options &);
void setSeparationAttemptForTesting(SeparationAttempt attempt);

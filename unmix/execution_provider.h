// Choice of the processor or the CUDA execution provider for one attempt.
#pragma once

#include "separation_records.h"

#include <QString>

#include <cstddef>
#include <optional>

struct OrtSessionOptions;

struct CudaRuntimeFunctions {
    int (*setDevice)(int) = nullptr;
    int (*malloc)(void **, size_t) = nullptr;
    int (*free)(void *) = nullptr;
    int (*memcpy)(void *, const void *, size_t, int) = nullptr;
};

struct ProviderChoice {
    QString provider = QStringLiteral("CPUExecutionProvider");
    QString fallbackReason;
    bool cudaGraphUsable = false;
    int deviceIndex = 0;
    CudaRuntimeFunctions cudaRuntime;
};

// Returns the choice, or nothing with the failure text in `failure`.
std::optional<ProviderChoice> selectExecutionProvider(const KyoAudioSeparatorA::Options &request,
                                                      OrtSessionOptions *sessionOptions, QString &failure);

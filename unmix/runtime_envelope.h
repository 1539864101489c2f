// Runtime envelopes (folders with runtime-manifest.json holding ONNX Runtime,
// its CUDA execution provider and the CUDA libraries) and the one-time loading
// of ONNX Runtime's core library from such an envelope.
#pragma once

#include <QString>
#include <QStringList>

struct OrtApiBase;
struct OrtApi;

struct RuntimeEnvelope {
    QString root;               // absolute folder holding the manifest
    QString runtimeId;
    QString providerLibrary;    // empty when nothing was found
    QString executionProvider;
    QString cudaRuntimeLibrary;
    QStringList libraryDirs;
};

struct LoadedOnnxRuntimeState {
    const OrtApiBase *apiBase = nullptr;
    const OrtApi *api = nullptr;
    QString libraryPath;
};

// Process-wide; filled at most once by loadRuntimeOnnxRuntime.
const LoadedOnnxRuntimeState &LoadedOnnxRuntime();

// The API version the worker asks ONNX Runtime for.
constexpr int kOrtApiVersion = 20;

QString runtimeObjectPath(const QString &root, const QString &runtimeId);
RuntimeEnvelope findRuntimeEnvelope(const QString &requiredRuntimeId, const QStringList &roots,
                                    QStringList *unusable = nullptr);
QString describeRuntimeRoots(const QStringList &roots, const QString &runtimeId);
bool loadRuntimeOnnxRuntime(const QString &runtimeDir, QString *error = nullptr);

// The file entries of folder matching a pattern (any case, links to files
// included) with the shortest name, names of equal length in name order.
QString shortestMatchingFile(const QString &folder, const QString &pattern);

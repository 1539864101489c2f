// Helpers shared by the worker's unit tests.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

// Collects the application's log lines while it lives.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    QStringList lines() const;
    bool contains(const QString &text) const;
    int count(const QString &text) const;
};

void writeFile(const QString &path, const QByteArray &bytes);
QByteArray readFile(const QString &path);
bool runPython(const QStringList &arguments, QString *output = nullptr);

// A runtime envelope holding copies of the real ONNX Runtime libraries (the
// core behind a stand-in whose sessions' threads sleep when they wait) and
// empty stand-ins for the CUDA libraries.
void makeEnvelope(const QString &folder, const QString &runtimeId = QStringLiteral("test-runtime"),
                  const QString &provider = QStringLiteral("cuda"));

// Loads ONNX Runtime once per test process from an envelope made for it and
// returns that envelope's folder.
QString loadedEnvelopeFolder();

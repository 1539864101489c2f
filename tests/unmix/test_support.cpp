/*
 * Gives the unit tests shared helpers: a log capture that counts live captures so Qt's message
 * handler is swapped in by the first and put back by the last, whole-file writing and reading, a
 * Python runner with a two-minute limit, and a one-time ONNX Runtime load from an envelope that
 * the fixture script builds. The capture's lines, counter and handler installation share one
 * mutex, so lines logged from other threads land in the same list.
 */
#include "test_support.h"

#include "runtime_envelope.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

QMutex g_linesMutex;
QStringList g_lines;
// Number of live MessageCapture objects; the handler stays installed only while this is above
// zero.
int g_captures = 0;

void captureHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    QMutexLocker lock(&g_linesMutex);
    g_lines.append(message);
}

} // namespace

MessageCapture::MessageCapture()
{
    QMutexLocker lock(&g_linesMutex);
    // Each new capture starts from an empty list, so a nested capture also drops what an outer one
    // had collected so far.
    g_lines.clear();
    if (g_captures++ == 0)
        qInstallMessageHandler(captureHandler);
}

MessageCapture::~MessageCapture()
{
    QMutexLocker lock(&g_linesMutex);
    // Passing nullptr restores Qt's default message handler.
    if (--g_captures == 0)
        qInstallMessageHandler(nullptr);
}

QStringList MessageCapture::lines() const
{
    QMutexLocker lock(&g_linesMutex);
    return g_lines;
}

bool MessageCapture::contains(const QString &text) const { return count(text) > 0; }

int MessageCapture::count(const QString &text) const
{
    int n = 0;
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    for (const QString &line : lines())
        n += line.contains(text) ? 1 : 0;
    return n;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

bool runPython(const QStringList &arguments, QString *output)
{
    QProcess process;
    process.start(QStringLiteral(KYO_PYTHON), arguments);
    // A timeout returns false without reporting a test failure; only a crashed or non-zero exit
    // adds one.
    if (!process.waitForFinished(120000))
        return false;
    if (output)
        *output = QString::fromUtf8(process.readAllStandardOutput());
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << "python failed: " << process.readAllStandardError().toStdString();
        return false;
    }
    return true;
}

void makeEnvelope(const QString &folder, const QString &runtimeId, const QString &provider)
{
    ASSERT_TRUE(runPython({QStringLiteral(KYO_UNMIX_FIXTURES), QStringLiteral("envelope"), folder,
                           QStringLiteral(KYO_ORT_LIBRARY_DIR), QStringLiteral("--runtime-id"), runtimeId,
                           QStringLiteral("--provider"), provider, QStringLiteral("--core"),
                           QStringLiteral(KYO_ORT_SLEEPING_CORE)}));
}

QString loadedEnvelopeFolder()
{
    static QTemporaryDir *dir = nullptr;
    // The pointer is set before the envelope is built, so a failed build or load is reported by
    // the first call only, and later calls return the same folder without retrying.
    if (!dir) {
        static QTemporaryDir holder;
        dir = &holder;
        const QString folder = dir->filePath(QStringLiteral("envelope"));
        makeEnvelope(folder);
        QString error;
        if (!loadRuntimeOnnxRuntime(folder, &error))
            ADD_FAILURE() << "cannot load ONNX Runtime: " << error.toStdString();
    }
    return dir->filePath(QStringLiteral("envelope"));
}

#include "unmix_worker.h"

#include "runtime_envelope.h"
#include "removal_on_signal.h"
#include "separation_retry.h"
#include "unnamed_file.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <clocale>
#include <cstdio>

#include <unistd.h>

namespace {

void writeRaw(FILE *stream, const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

// The first path member of the request whose text holds a NUL character.
QString pathFieldWithNul(const QVariantMap &request)
{
    for (const char *name : {"runtime_dir", "source", "bundle", "workspace", "ffmpeg"}) {
        const QString key = QLatin1String(name);
        if (mapText(request, key).contains(QChar(0)))
            return key;
    }
    return QString();
}

} // namespace

QString saveResultFile(const QString &path, const QByteArray &content)
{
    // Written whole without a name, then named in one rename: the path holds
    // the earlier file or the whole new one, never a part of it. A link at the
    // path stays a link: the file it leads to is the one replaced.
    QString target = path;
    const QFileInfo info(path);
    if (info.isSymLink()) {
        const QString resolved = info.canonicalFilePath();
        target = resolved.isEmpty() ? info.symLinkTarget() : resolved;
    }
    UnnamedFile file;
    QString error;
    if (!file.create(QFileInfo(target).absolutePath(), UnnamedFile::Outcome, error) ||
        !file.write(content.constData(), content.size(), error) || !file.sync(error) || !file.publish(target, error))
        return error;
    return QString();
}

KyoAudioSeparatorA::Options readSeparationRequest(const QVariantMap &request)
{
    KyoAudioSeparatorA::Options options;
    options.source = mapText(request, QStringLiteral("source"));
    const QVariant index = request.value(QStringLiteral("audio_stream_index"));
    options.audioStreamIndex = index.isValid() && !index.isNull()
                                   ? static_cast<int>(std::clamp<qint64>(variantWholeNumber(index), INT_MIN, INT_MAX))
                                   : -1;
    options.bundle = mapText(request, QStringLiteral("bundle"));
    options.workspace = mapText(request, QStringLiteral("workspace"));
    options.ffmpeg = mapText(request, QStringLiteral("ffmpeg"));
    options.device = mapText(request, QStringLiteral("device"));
    options.requireGpu = mapBool(request, QStringLiteral("require_gpu"));
    options.runtimeConfig = variantObject(request.value(QStringLiteral("runtime_config")));
    options.jobTag = mapText(request, QStringLiteral("job_tag"));
    options.runtimeConfig.insert(QStringLiteral("device_index"), 0);
    return options;
}

QVariantMap separationResultToMap(const SeparationResult &result)
{
    return QVariantMap{{QStringLiteral("vocals"), result.vocals},
                       {QStringLiteral("error"), result.error},
                       {QStringLiteral("provider"), result.provider},
                       {QStringLiteral("cancelled"), result.cancelled}};
}

QByteArray resultFileContent(const SeparationResult &result)
{
    // QJsonObject keeps its members sorted and writes '/' unescaped.
    return QJsonDocument(QJsonObject::fromVariantMap(separationResultToMap(result))).toJson(QJsonDocument::Compact);
}

QByteArray progressLine(double value)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "kyo-unmix-worker progress %.4f\n", value);
    return QByteArray(buffer);
}

int KyoUnmixWorker::runWorker(int argc, char **argv)
{
    if (argc < 2) {
        writeRaw(stderr, "usage: kyo-unmix-worker <request.json>\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    // Ended by its supervisor, the worker leaves no file of its own: its
    // scratch files have no names, the few names it holds go with the
    // handler, and ffmpeg ends with the worker (see kyoMarkBackgroundProcess).
    installRemovalOnSignals();

    QVariantMap request;
    {
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (file.open(QIODevice::ReadOnly)) {
            const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
            if (doc.isObject())
                request = doc.object().toVariantMap();
        }
    }
    const QString resultPath = mapText(request, QStringLiteral("result"));
    if (request.isEmpty() || resultPath.isEmpty() || resultPath.contains(QChar(0))) {
        writeRaw(stderr, "separation worker: unreadable request\n");
        return 2;
    }

    SeparationResult outcome;
    QString loadError;
    if (const QString field = pathFieldWithNul(request); !field.isEmpty()) {
        // Cut short at the NUL, the path would name another file.
        outcome.error = QStringLiteral("request field %1 holds a NUL character").arg(field);
    } else if (!loadRuntimeOnnxRuntime(mapText(request, QStringLiteral("runtime_dir")), &loadError)) {
        outcome.error = loadError;
    } else {
        KyoAudioSeparatorA::Options options = readSeparationRequest(request);
        options.cancelFlag = std::make_shared<std::atomic_bool>(false);
        options.providerCallback = [](const QString &provider) {
            writeRaw(stdout, QByteArray("kyo-unmix-worker provider ") + provider.toUtf8() + '\n');
        };
        options.progressCallback = [](double value) { writeRaw(stdout, progressLine(value)); };
        outcome = isolateVocals(options);
    }

    if (const QString reason = saveResultFile(resultPath, resultFileContent(outcome)); !reason.isEmpty()) {
        qWarning().noquote() << QStringLiteral("unmix: cannot write the result file %1: %2").arg(resultPath, reason);
        // Without a result file the run failed: its vocals go too, and a file
        // they replaced comes back, so that an earlier result naming that path
        // names its own vocals again.
        const QByteArray vocals = QFile::encodeName(outcome.vocals);
        if (outcome.replacedVocals) {
            QString why;
            if (!outcome.replacedVocals->restore(why)) {
                qWarning().noquote()
                    << QStringLiteral("unmix: cannot put back the earlier %1: %2").arg(outcome.vocals, why);
                (void)::unlink(vocals.constData());
            }
        } else if (!outcome.vocals.isEmpty()) {
            (void)::unlink(vocals.constData());
        }
        writeRaw(stderr, "separation worker: cannot write the result\n");
        return 2;
    }
    // The result names these vocals now: the file they replaced goes.
    outcome.replacedVocals.reset();
    return outcome.vocals.isEmpty() ? 1 : 0;
}

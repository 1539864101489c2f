// Supervised ffmpeg child processes for decoding and encoding.
#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <vector>

class QProcess;

// passedDescriptors stay open in the child under the same numbers (files
// that ffmpeg opens by an UnnamedFile's childPath()).
bool runFfmpeg(const QString &program, const QStringList &arguments, QString &error,
               const std::shared_ptr<std::atomic_bool> &cancelFlag, const std::vector<int> &passedDescriptors = {});
void kyoMarkBackgroundProcess(QProcess &process, const std::vector<int> &passedDescriptors = {});

// A path as ffmpeg is given it, input or output: "file:" and the absolute
// path, so that no name is ever taken for an option or a protocol.
QString ffmpegFileArgument(const QString &path);

QStringList nullVideoOutputArguments();
bool endsWithNullVideoOutput(const QStringList &arguments);
QStringList withoutNullVideoOutput(const QStringList &arguments);

// MPEG program stream or transport stream, judged from the first bytes.
bool looksLikeMpegStream(const QByteArray &head);

// Limits of one run (milliseconds); the defaults are the production values.
struct FfmpegLimits {
    int startMs = 15000;
    int stepMs = 500;
    qint64 runMs = 1800000;
    int killWaitMs = 5000;
};
FfmpegLimits &ffmpegLimits();

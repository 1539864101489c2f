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

// The bytes at the start of a file that ffmpeg looks at to choose its input
// format (its default format probe size).
constexpr qint64 kFormatProbeBytes = 1 << 20;

// The input format that ffmpeg chooses for a file called name whose first
// bytes are head, as it chooses when it opens a file by its name (from the
// bytes and the name's extension): asked of program itself, which reads the
// bytes from its standard input, so that it opens no file by name. format is
// empty when ffmpeg chooses none or does not say. False only when the look
// did not end, with "ffmpeg did not start", "cancelled" or "ffmpeg timed out".
bool probeInputFormat(const QString &program, const QString &name, const QByteArray &head, QString &format,
                      QString &error, const std::shared_ptr<std::atomic_bool> &cancelFlag);
// The format named in what ffmpeg writes at the debug level once its probe
// has chosen one; empty when it names none.
QString probedInputFormat(const QByteArray &standardError);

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
    qint64 probeMs = 120000; // the look at the source's format
    int killWaitMs = 5000;
};
FfmpegLimits &ffmpegLimits();

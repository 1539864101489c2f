#include "ffmpeg_runner.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const kNullVideo[] = {"-map", "0:v:0?", "-c", "copy", "-f", "null", "-"};
constexpr int kNullVideoCount = 7;
constexpr int kQuotedStderr = 400;

bool cancelled(const std::shared_ptr<std::atomic_bool> &flag) { return flag && flag->load(); }

// Some ffmpeg releases exit with 0 when the output could not be written whole
// (a full disk shows only when the last buffer is flushed); what they print
// then tells.
bool outputLost(const QString &standardError)
{
    return standardError.contains(QLatin1String("Error writing trailer of ")) ||
           standardError.contains(QLatin1String("Error closing file "));
}

} // namespace

FfmpegLimits &ffmpegLimits()
{
    static FfmpegLimits limits;
    return limits;
}

void kyoMarkBackgroundProcess(QProcess &process, const std::vector<int> &passedDescriptors)
{
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent, passedDescriptors] {
        for (const int fd : passedDescriptors)
            (void)fcntl(fd, F_SETFD, 0);
        // The child dies with the worker, however the worker ends; when the
        // worker is already gone, the child does not start at all.
        (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        // A failure leaves the child at its inherited priority.
        (void)setpriority(PRIO_PROCESS, 0, 10);
    });
}

QString ffmpegFileArgument(const QString &path)
{
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

namespace {

bool startFfmpeg(QProcess &process, QString &error)
{
    process.start();
    if (process.waitForStarted(ffmpegLimits().startMs))
        return true;
    error = QStringLiteral("ffmpeg did not start");
    return false;
}

// Waits for the started process to end within limitMs, watching the cancel
// flag; false with "cancelled" or "ffmpeg timed out".
bool superviseFfmpeg(QProcess &process, qint64 limitMs, QString &error,
                     const std::shared_ptr<std::atomic_bool> &cancelFlag)
{
    const FfmpegLimits &limits = ffmpegLimits();
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (process.waitForFinished(limits.stepMs) || process.state() == QProcess::NotRunning)
            return true;
        if (cancelled(cancelFlag)) {
            process.kill();
            process.waitForFinished(limits.killWaitMs);
            error = QStringLiteral("cancelled");
            return false;
        }
        if (clock.elapsed() > limitMs) {
            process.kill();
            process.waitForFinished(limits.killWaitMs);
            error = QStringLiteral("ffmpeg timed out");
            return false;
        }
    }
}

} // namespace

bool runFfmpeg(const QString &program, const QStringList &arguments, QString &error,
               const std::shared_ptr<std::atomic_bool> &cancelFlag, const std::vector<int> &passedDescriptors)
{
    QProcess process;
    kyoMarkBackgroundProcess(process, passedDescriptors);
    process.setProgram(program);
    process.setArguments(QStringList{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                                     QStringLiteral("error"), QStringLiteral("-y")} +
                         arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    if (!startFfmpeg(process, error) || !superviseFfmpeg(process, ffmpegLimits().runMs, error, cancelFlag))
        return false;
    const QString text = QString::fromUtf8(process.readAllStandardError());
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0 && !outputLost(text))
        return true;
    error = QStringLiteral("ffmpeg failed: %1").arg(text.left(kQuotedStderr));
    return false;
}

QString probedInputFormat(const QByteArray &standardError)
{
    // What libavformat writes once its probe has chosen (the second form when
    // the choice rests on a low score); the name is ffmpeg's own, one word.
    static const QRegularExpression line(QStringLiteral(
        "Format ([A-Za-z0-9_,]+) (?:probed with size=[0-9]+ and score=[0-9]+|detected only with low score of [0-9]+)"));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(standardError));
    return match.hasMatch() ? match.captured(1) : QString();
}

bool probeInputFormat(const QString &program, const QString &name, const QByteArray &head, QString &format,
                      QString &error, const std::shared_ptr<std::atomic_bool> &cancelFlag)
{
    format.clear();
    QProcess process;
    kyoMarkBackgroundProcess(process);
    process.setProgram(program);
    // ffmpeg reads the bytes from its standard input under a name that ends
    // in the source's extension ("pipe:source.g722" reads descriptor 0). A
    // list of allowed formats that holds none stops it right after it has
    // chosen and said which: no header is read, so no file that the bytes
    // name (a playlist's segments) is opened.
    process.setArguments({QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-loglevel"),
                          QStringLiteral("debug"), QStringLiteral("-format_whitelist"),
                          QStringLiteral("kyo-probe-only"), QStringLiteral("-i"), QStringLiteral("pipe:") + name});
    process.setStandardOutputFile(QProcess::nullDevice());
    if (!startFfmpeg(process, error))
        return false;
    // Written while the child runs; what it does not read is dropped when it
    // ends.
    process.write(head.left(kFormatProbeBytes));
    process.closeWriteChannel();
    if (!superviseFfmpeg(process, ffmpegLimits().probeMs, error, cancelFlag))
        return false;
    // Whatever its exit status (ffmpeg with no output always fails), what it
    // said of the format is the answer.
    format = probedInputFormat(process.readAllStandardError());
    return true;
}

QStringList nullVideoOutputArguments()
{
    QStringList list;
    for (const char *arg : kNullVideo)
        list.append(QLatin1String(arg));
    return list;
}

bool endsWithNullVideoOutput(const QStringList &arguments)
{
    if (arguments.size() < kNullVideoCount)
        return false;
    const qsizetype offset = arguments.size() - kNullVideoCount;
    for (int i = 0; i < kNullVideoCount; ++i) {
        if (arguments.at(offset + i) != QLatin1String(kNullVideo[i]))
            return false;
    }
    return true;
}

QStringList withoutNullVideoOutput(const QStringList &arguments)
{
    if (!endsWithNullVideoOutput(arguments))
        return arguments;
    return arguments.mid(0, arguments.size() - kNullVideoCount);
}

bool looksLikeMpegStream(const QByteArray &head)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(head.constData());
    const qsizetype n = head.size();
    if (n >= 4 && bytes[0] == 0x00 && bytes[1] == 0x00 && bytes[2] == 0x01 && bytes[3] == 0xBA)
        return true;
    for (const qsizetype size : {188, 192, 204}) {
        if (4 * size >= n)
            continue;
        for (qsizetype k = 0; k < size; ++k) {
            bool all = true;
            for (int m = 0; m < 5; ++m) {
                const qsizetype at = k + m * size;
                if (at >= n || bytes[at] != 0x47) {
                    all = false;
                    break;
                }
            }
            if (all)
                return true;
        }
    }
    return false;
}

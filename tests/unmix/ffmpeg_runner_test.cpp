// The supervised ffmpeg runner with fake ffmpeg scripts, the MPEG helpers and
// the source as ffmpeg reads it.
#include "ffmpeg_runner.h"
#include "source_file.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace {

QString script(const QTemporaryDir &dir, const char *name, const QByteArray &body)
{
    const QString path = dir.filePath(QLatin1String(name));
    writeFile(path, "#!/bin/sh\n" + body);
    QFile(path).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

struct LimitsGuard {
    FfmpegLimits saved = ffmpegLimits();
    ~LimitsGuard() { ffmpegLimits() = saved; }
};

} // namespace

TEST(FfmpegRunner, SuccessArgumentsAndNiceness)
{
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("log"));
    const QString fake = script(dir, "ffmpeg",
                                "printf '%s\\n' \"$@\" > " + log.toUtf8() + "\n"
                                "cut -d' ' -f19 /proc/$$/stat >> " + log.toUtf8() + "\n"
                                "echo noise >&2\nexit 0\n");
    QString error = QStringLiteral("untouched");
    EXPECT_TRUE(runFfmpeg(fake, {QStringLiteral("-i"), QStringLiteral("a b")}, error, nullptr));
    EXPECT_EQ(error, QStringLiteral("untouched"));
    EXPECT_EQ(readFile(log), QByteArray("-hide_banner\n-loglevel\nerror\n-y\n-i\na b\n10\n"));
}

TEST(FfmpegRunner, PassedDescriptorsOnly)
{
    // The child reaches the passed file under its number; the worker's other
    // descriptors stay closed to it.
    QTemporaryDir dir;
    const QString log = dir.filePath(QStringLiteral("log"));
    const int passed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed, 3);
    ASSERT_GE(kept, 3);
    const QString fake = script(dir, "ffmpeg",
                                "for fd in " + QByteArray::number(passed) + " " + QByteArray::number(kept) +
                                    "; do if [ -e /proc/$$/fd/$fd ]; then echo open; else echo closed; fi; done > " +
                                    log.toUtf8() + "\n");
    QString error;
    EXPECT_TRUE(runFfmpeg(fake, {}, error, nullptr, {passed}));
    EXPECT_EQ(readFile(log), QByteArray("open\nclosed\n"));
    EXPECT_TRUE(::fcntl(passed, F_GETFD) & FD_CLOEXEC); // unchanged in the worker
    ::close(passed);
    ::close(kept);
}

TEST(FfmpegRunner, FailureTexts)
{
    QTemporaryDir dir;
    QString error;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(runFfmpeg(dir.filePath(QStringLiteral("no-such-ffmpeg")), {}, error, nullptr));
    EXPECT_EQ(error, QStringLiteral("ffmpeg did not start"));
    EXPECT_LT(clock.elapsed(), 10000); // not the 15 s start limit

    const QString noisy = script(dir, "noisy", "i=0; while [ $i -lt 100 ]; do printf '0123456789' >&2; i=$((i+1)); done\nexit 1\n");
    EXPECT_FALSE(runFfmpeg(noisy, {}, error, nullptr));
    EXPECT_EQ(error, QStringLiteral("ffmpeg failed: ") + QStringLiteral("0123456789").repeated(40));

    const QString silent = script(dir, "silent", "exit 3\n");
    EXPECT_FALSE(runFfmpeg(silent, {}, error, nullptr));
    EXPECT_EQ(error, QStringLiteral("ffmpeg failed: "));

    const QString killed = script(dir, "killed", "echo 'dying\nnow' >&2\nkill -9 $$\n");
    EXPECT_FALSE(runFfmpeg(killed, {}, error, nullptr));
    EXPECT_EQ(error, QStringLiteral("ffmpeg failed: dying\nnow\n"));

    // An output that could not be written whole fails, whatever the status.
    for (const char *lost : {"Error writing trailer of file:/w/o.f32: No space left on device",
                             "[out#0 @ 0x1] Error closing file file:/w/o.wav: No space left on device"}) {
        const QString quiet = script(dir, "lost", "echo '" + QByteArray(lost) + "' >&2\nexit 0\n");
        EXPECT_FALSE(runFfmpeg(quiet, {}, error, nullptr));
        EXPECT_EQ(error, QStringLiteral("ffmpeg failed: %1\n").arg(QLatin1String(lost)));
    }
}

TEST(FfmpegRunner, TimeLimitAndCancel)
{
    LimitsGuard guard;
    ffmpegLimits().stepMs = 100;
    ffmpegLimits().runMs = 300;
    QTemporaryDir dir;
    const QString sleeper = script(dir, "sleeper", "exec sleep 30\n");
    QString error;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(runFfmpeg(sleeper, {}, error, nullptr));
    EXPECT_EQ(error, QStringLiteral("ffmpeg timed out"));
    EXPECT_LT(clock.elapsed(), 10000);

    // Cancelled and over time at once: the cancel wins.
    auto flag = std::make_shared<std::atomic_bool>(true);
    EXPECT_FALSE(runFfmpeg(sleeper, {}, error, flag));
    EXPECT_EQ(error, QStringLiteral("cancelled"));

    ffmpegLimits() = guard.saved;
    flag->store(false);
    std::thread setter([flag] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        flag->store(true);
    });
    clock.restart();
    EXPECT_FALSE(runFfmpeg(sleeper, {}, error, flag));
    setter.join();
    EXPECT_EQ(error, QStringLiteral("cancelled"));
    EXPECT_LT(clock.elapsed(), 15000); // well before the 30 s child ends
}

TEST(FfmpegRunner, NullVideoOutputHelpers)
{
    const QStringList nullVideo = nullVideoOutputArguments();
    EXPECT_EQ(nullVideo, (QStringList{"-map", "0:v:0?", "-c", "copy", "-f", "null", "-"}));
    EXPECT_TRUE(endsWithNullVideoOutput(QStringList{"-i", "x", "out"} + nullVideo));
    EXPECT_TRUE(endsWithNullVideoOutput(nullVideo));
    EXPECT_FALSE(endsWithNullVideoOutput({"-f", "null", "-"}));
    EXPECT_FALSE(endsWithNullVideoOutput({"-map", "0:v:0?", "-c", "COPY", "-f", "null", "-"}));
    EXPECT_EQ(withoutNullVideoOutput(QStringList{"a"} + nullVideo), QStringList{"a"});
    EXPECT_TRUE(withoutNullVideoOutput(nullVideo).isEmpty());
    EXPECT_EQ(withoutNullVideoOutput({"a", "b"}), (QStringList{"a", "b"}));
}

TEST(FfmpegRunner, MpegStreamDetection)
{
    EXPECT_TRUE(looksLikeMpegStream(QByteArray("\x00\x00\x01\xBA", 4) + QByteArray(10, 'x')));
    EXPECT_FALSE(looksLikeMpegStream(QByteArray("\x00\x00\x01", 3)));
    auto transport = [](int packet, int offset, int packets) {
        QByteArray bytes(offset + packet * packets, '\0');
        for (int i = 0; i < packets; ++i)
            bytes[offset + i * packet] = 0x47;
        return bytes;
    };
    EXPECT_TRUE(looksLikeMpegStream(transport(188, 4, 6)));
    EXPECT_TRUE(looksLikeMpegStream(transport(192, 0, 6)));
    EXPECT_TRUE(looksLikeMpegStream(transport(204, 100, 6)));
    // Five sync bytes must lie within what was read.
    EXPECT_FALSE(looksLikeMpegStream(transport(188, 0, 4) + QByteArray(10, '\0')));
    EXPECT_FALSE(looksLikeMpegStream(QByteArray(4000, '\0')));
}

// The source is opened without waiting and looked at as opened: a regular
// file (or a link to one) is kept, its first bytes read for the MPEG probe
// without moving its offset; what can wait or never ends, and a folder, is
// refused with the reason, a FIFO neither waited on when nothing writes to
// it nor read from when something does. What the worker's children read
// through childPath() is the file opened, whatever the name points to since.
TEST(FfmpegRunner, MpegProbeReadsRegularFilesOnly)
{
    QTemporaryDir dir;
    const QByteArray programStream = QByteArray("\x00\x00\x01\xBA", 4) + QByteArray(100, 'x');
    const QString plain = dir.filePath(QStringLiteral("in.mpg"));
    writeFile(plain, programStream);
    const QString link = dir.filePath(QStringLiteral("link.mpg"));
    ASSERT_EQ(::symlink(plain.toUtf8().constData(), link.toUtf8().constData()), 0);
    const QString lonely = dir.filePath(QStringLiteral("lonely.fifo"));
    ASSERT_EQ(::mkfifo(lonely.toUtf8().constData(), 0600), 0);
    const QString fed = dir.filePath(QStringLiteral("fed.fifo"));
    ASSERT_EQ(::mkfifo(fed.toUtf8().constData(), 0600), 0);
    // A writer that already wrote the stream's first bytes: they stay unread.
    const int writer = ::open(fed.toUtf8().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, programStream.constData(), programStream.size()), programStream.size());
    const QString folder = dir.filePath(QStringLiteral("folder.mpg"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString socketPath = dir.filePath(QStringLiteral("in.sock"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.toUtf8().constData(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const QString missing = dir.filePath(QStringLiteral("missing.mpg"));

    const struct {
        QString path;
        const char *error; // empty when opened, then the probe says MPEG
    } rows[] = {
        {plain, ""},
        {link, ""},
        {lonely, "it is a FIFO"},
        {fed, "it is a FIFO"},
        {folder, "it is a folder"},
        {socketPath, "it is a socket"},
        {QStringLiteral("/dev/zero"), "it is a character device"},
        {missing, "cannot open source %1: No such file or directory"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        SourceFile source;
        QString error;
        QElapsedTimer clock;
        clock.start();
        const bool opened = source.open(row.path, error);
        EXPECT_LT(clock.elapsed(), 5000);
        if (*row.error == 0) {
            ASSERT_TRUE(opened) << error.toStdString();
            EXPECT_TRUE(looksLikeMpegStream(source.head(8192)));
            EXPECT_EQ(::lseek(source.descriptor(), 0, SEEK_CUR), 0);
            EXPECT_EQ(::fcntl(source.descriptor(), F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(::fcntl(source.descriptor(), F_GETFD) & FD_CLOEXEC, 0);
        } else {
            EXPECT_FALSE(opened);
            const QString expected = QString::fromLatin1(row.error).contains(QLatin1String("%1"))
                                         ? QString::fromLatin1(row.error).arg(row.path)
                                         : QStringLiteral("source %1 is not a regular file: %2")
                                               .arg(row.path, QLatin1String(row.error));
            EXPECT_EQ(error, expected);
            EXPECT_EQ(source.descriptor(), -1);
        }
    }
    QByteArray left(programStream.size() + 1, '\0');
    EXPECT_EQ(::read(writer, left.data(), left.size()), programStream.size());
    ::close(writer);
    ::close(listener);

    // The name replaced by a FIFO once the source is open: the file opened is
    // what is read, from its start, however often.
    SourceFile source;
    QString error;
    ASSERT_TRUE(source.open(plain, error)) << error.toStdString();
    const QString moved = dir.filePath(QStringLiteral("moved.fifo"));
    ASSERT_EQ(::mkfifo(moved.toUtf8().constData(), 0600), 0);
    ASSERT_EQ(::rename(moved.toUtf8().constData(), plain.toUtf8().constData()), 0);
    EXPECT_EQ(source.head(8192), programStream);
    for (int round = 0; round < 2; ++round) {
        QFile child(source.childPath());
        ASSERT_TRUE(child.open(QIODevice::ReadOnly));
        EXPECT_EQ(child.readAll(), programStream);
    }
}

namespace {

// The bytes of a file that the real ffmpeg writes from a second of a tone,
// with these output options.
QByteArray encodedTone(const QTemporaryDir &dir, const QString &name, const QStringList &options)
{
    const QString out = dir.filePath(name);
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral(KYO_FFMPEG),
                 QStringList{"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1", "-ar", "16000", "-ac", "1"} +
                     options + QStringList{out});
    if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
        return QByteArray();
    return readFile(out);
}

} // namespace

// ffmpeg itself says which format it takes a file for by its name and first
// bytes: the extension decides where the bytes do not (raw G.722 is told by
// .g722 alone), the bytes where they do (a WAV named .g722), and a playlist
// is known as one. ffmpeg reads the bytes from its standard input and opens
// no file by name.
TEST(FfmpegRunner, ProbeAsksFfmpegByName)
{
    QTemporaryDir dir;
    const QByteArray g722 = encodedTone(dir, QStringLiteral("t.g722"), {});
    const QByteArray wav = encodedTone(dir, QStringLiteral("t.wav"), {});
    const QByteArray alaw = encodedTone(dir, QStringLiteral("t.al"), {"-f", "alaw"});
    ASSERT_FALSE(g722.isEmpty());
    ASSERT_FALSE(wav.isEmpty());
    ASSERT_FALSE(alaw.isEmpty());
    const QByteArray playlist("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:1.0,\nseg0.ts\n#EXT-X-ENDLIST\n");
    const QByteArray manifest("<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
                              "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\">\n"
                              "<Period><AdaptationSet><Representation id=\"a\"><BaseURL>seg0.ts</BaseURL>"
                              "</Representation></AdaptationSet></Period>\n</MPD>\n");
    const struct {
        const char *name;
        QByteArray head;
        const char *format;
    } rows[] = {
        {"source.g722", g722, "g722"},
        // ffmpeg stops reading long before the end of what it is given.
        {"source.g722", g722.repeated(kFormatProbeBytes / g722.size() + 1).left(kFormatProbeBytes), "g722"},
        {"source.G722", g722, "g722"},
        {"source", g722, ""},
        {"source.g722", wav, "wav"},
        {"source.al", alaw, "alaw"},
        {"source.wav", alaw, ""}, // told by neither
        {"source.m3u8", playlist, "hls"},
        {"source.mpd", manifest, "dash"},
        {"source", manifest, "dash"},
        {"source.mp3", QByteArray(), "mp3"},
        {"source", QByteArray(), ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QString format = QStringLiteral("untouched");
        QString error;
        ASSERT_TRUE(probeInputFormat(QStringLiteral(KYO_FFMPEG), QLatin1String(row.name), row.head, format, error,
                                     nullptr))
            << error.toStdString();
        EXPECT_EQ(format, QLatin1String(row.format));
    }

    // What the child is given: the first bytes alone on its standard input
    // (never a file by name), under the name's extension.
    const QString log = dir.filePath(QStringLiteral("log"));
    const QString seen = dir.filePath(QStringLiteral("seen"));
    const QString fake = script(dir, "ffmpeg",
                                "printf '%s\\n' \"$@\" > " + log.toUtf8() + "\ncat > " + seen.toUtf8() +
                                    "\necho '[x @ 0x1] Format mov,mp4,m4a,3gp,3g2,mj2 probed with size=2048 and "
                                    "score=100' >&2\nexit 1\n");
    QByteArray big(kFormatProbeBytes + 5000, 'x');
    big[kFormatProbeBytes - 1] = 'y';
    QString format;
    QString error;
    ASSERT_TRUE(probeInputFormat(fake, QStringLiteral("source.m4a"), big, format, error, nullptr));
    EXPECT_EQ(format, QStringLiteral("mov,mp4,m4a,3gp,3g2,mj2"));
    EXPECT_EQ(readFile(log), QByteArray("-hide_banner\n-nostats\n-loglevel\ndebug\n-format_whitelist\nkyo-probe-only\n"
                                        "-i\npipe:source.m4a\n"));
    EXPECT_EQ(readFile(seen), big.left(kFormatProbeBytes));

    // A look that does not end is the run's failure.
    EXPECT_FALSE(probeInputFormat(dir.filePath(QStringLiteral("no-such-ffmpeg")), QStringLiteral("source"), big,
                                  format, error, nullptr));
    EXPECT_EQ(error, QStringLiteral("ffmpeg did not start"));
    LimitsGuard guard;
    ffmpegLimits().stepMs = 100;
    ffmpegLimits().probeMs = 300;
    const QString sleeper = script(dir, "sleeper", "exec sleep 30\n");
    EXPECT_FALSE(probeInputFormat(sleeper, QStringLiteral("source"), big, format, error, nullptr));
    EXPECT_EQ(error, QStringLiteral("ffmpeg timed out"));
    EXPECT_FALSE(probeInputFormat(sleeper, QStringLiteral("source"), big, format, error,
                                  std::make_shared<std::atomic_bool>(true)));
    EXPECT_EQ(error, QStringLiteral("cancelled"));
}

TEST(FfmpegRunner, ProbedFormatFromTheLog)
{
    const struct {
        const char *log;
        const char *format;
    } rows[] = {
        {"[AVFormatContext @ 0x55] Format g722 probed with size=2048 and score=50\n", "g722"},
        {"Opening an input file\n[x @ 0x5] Format mp3 detected only with low score of 1, misdetection possible!\n",
         "mp3"},
        {"[x @ 0x5] Format matroska,webm probed with size=2048 and score=100\n", "matroska,webm"},
        {"pipe:source.x: Invalid data found when processing input\n", ""},
        {"Format  probed with size=2048 and score=50\n", ""},
        {"Format a;b probed with size=2048 and score=50\n", ""},
    };
    for (const auto &row : rows)
        EXPECT_EQ(probedInputFormat(row.log), QLatin1String(row.format)) << row.log;
}

// The name ffmpeg's probe is given keeps the source name's extension and
// nothing else of it; ffmpeg's words name the source's path, never the
// descriptor's.
TEST(FfmpegRunner, SourceNamesForFfmpeg)
{
    QTemporaryDir dir;
    const struct {
        const char *name;
        const char *probeName;
    } rows[] = {
        {"in.g722", "source.g722"},   {"in.G722", "source.G722"},   {"a.b.mp3", "source.mp3"},
        {"noext", "source"},          {"x.g723_1", "source.g723_1"}, {"x.ty+", "source.ty+"},
        {"x.", "source"},             {"x.%d", "source"},           {"x.w v", "source"},
        {"x.wäv", "source"},          {".wav", "source.wav"},       {"clip*.png", "source.png"},
    };
    for (const auto &row : rows) {
        const QString path = dir.filePath(QString::fromUtf8(row.name));
        writeFile(path, "x");
        SourceFile source;
        QString error;
        ASSERT_TRUE(source.open(path, error)) << error.toStdString();
        EXPECT_EQ(source.probeName(), QString::fromUtf8(row.probeName)) << row.name;
    }
    // A folder with a dot gives no extension to a name without one.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("d.wav")));
    writeFile(dir.filePath(QStringLiteral("d.wav/plain")), "x");
    SourceFile source;
    QString error;
    ASSERT_TRUE(source.open(dir.filePath(QStringLiteral("d.wav/plain")), error));
    EXPECT_EQ(source.probeName(), QStringLiteral("source"));

    const QString child = source.childPath();
    EXPECT_EQ(child, QStringLiteral("/proc/self/fd/%1").arg(source.descriptor()));
    const QString abs = QDir::current().absoluteFilePath(QStringLiteral("in put.mp3"));
    const struct {
        QString said;
        QString named;
    } texts[] = {
        {"file:" + child + ": Invalid data found when processing input\n",
         "file:" + abs + ": Invalid data found when processing input\n"},
        {"[image2 @ 0x1] Could find no file with path '" + child + "'\n",
         "[image2 @ 0x1] Could find no file with path '" + abs + "'\n"},
        {"file:" + child + "0: other\n", "file:" + child + "0: other\n"},
        {"file:/proc/self/fd/99999: No space left on device\n", "file:/proc/self/fd/99999: No space left on device\n"},
        {"a file:" + child + " b " + child + "\n", "a file:" + abs + " b " + abs + "\n"},
    };
    for (const auto &text : texts)
        EXPECT_EQ(namingSource(text.said, child, QStringLiteral("in put.mp3")), text.named) << text.said.toStdString();
    // A source whose own path looks like the descriptor's is not named twice.
    EXPECT_EQ(namingSource("file:" + child + ": x", child, child), "file:" + child + ": x");
}

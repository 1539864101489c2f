// The notes kyo-cli mcp writes on standard error while it runs: they wait in
// a bounded queue for a reader that may not read, and the last of them reach
// standard error before the bridge ends. Standard error is a pipe here.
#include "mcp/mcp_output.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace KyoCliMcp;

namespace {

// Standard error on a pipe that nobody reads until the test does; put back
// by restore(), which leaves the test's reads at the pipe's end.
class StderrOnPipe {
public:
    StderrOnPipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        readEnd = fds[0];
        saved = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
    }
    ~StderrOnPipe()
    {
        restore();
        ::close(readEnd);
    }
    void restore()
    {
        if (saved < 0)
            return;
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        saved = -1;
    }
    // Everything until the pipe's end; `pause` between reads of 4 KiB.
    QByteArray readAll(std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        QByteArray all;
        char block[4096];
        for (;;) {
            const ssize_t got = ::read(readEnd, block, sizeof block);
            if (got <= 0)
                return all;
            all.append(block, got);
            if (pause.count() > 0)
                std::this_thread::sleep_for(pause);
        }
    }

    int readEnd = -1;

private:
    int saved = -1;
};

} // namespace

TEST(McpNotes, NotesPastTheQueueBoundAreDroppedAndCounted)
{
    // 3 MiB of notes while standard error is not read: about 1 MiB waits,
    // the rest is dropped, and once the reader reads, the count of those
    // dropped follows.
    StderrOnPipe err;
    startOutputWriter(nullptr, {});
    const QString filler(1000, QLatin1Char('x'));
    constexpr int notes = 3000;
    for (int n = 0; n < notes; ++n)
        logNote(QStringLiteral("note %1 ").arg(n) + filler);
    QByteArray text;
    std::thread reader([&] { text = err.readAll(); });
    stopOutputWriter();
    err.restore();
    reader.join();

    EXPECT_LT(text.size(), noteQueueBytes + (qsizetype(1) << 20)) << "the queue of notes was not bounded";
    // The notes kept come whole and in order; the count of those dropped
    // comes last.
    QList<QByteArray> lines = text.split('\n');
    ASSERT_TRUE(lines.size() >= 2 && lines.takeLast().isEmpty());
    const QRegularExpressionMatch told =
        QRegularExpression(QStringLiteral("^kyo-cli mcp: (\\d+) notes were dropped while standard error was not read$"))
            .match(QString::fromUtf8(lines.takeLast()));
    ASSERT_TRUE(told.hasMatch()) << text.right(200).toStdString();
    const QRegularExpression kept(QStringLiteral("^kyo-cli mcp: note (\\d+) x{1000}$"));
    qint64 previous = -1;
    for (const QByteArray &line : std::as_const(lines)) {
        const QRegularExpressionMatch match = kept.match(QString::fromUtf8(line));
        ASSERT_TRUE(match.hasMatch()) << line.left(100).toStdString();
        EXPECT_GT(match.captured(1).toLongLong(), previous);
        previous = match.captured(1).toLongLong();
    }
    EXPECT_EQ(lines.size() + told.captured(1).toLongLong(), notes);
}

TEST(McpNotes, StoppingWaitsUntilTheLastNoteIsWritten)
{
    // Two notes larger than the pipe holds, and a third that no longer
    // fits the queue: the writer is held in the first one until the test
    // reads. Stopping waits (for up to a second) until all of it is written:
    // the second note, which has left the queue while it is being written,
    // and the count of the note dropped, which follows it.
    StderrOnPipe err;
    startOutputWriter(nullptr, {});
    const QString first = QStringLiteral("first ") + QString(200000, QLatin1Char('a'));
    const QString last = QString(200000, QLatin1Char('b')) + QStringLiteral(" last");
    logNote(first);
    logNote(last);
    logNote(QString(noteQueueBytes - 300000, QLatin1Char('c')));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        stopOutputWriter();
        err.restore(); // what is written from here on misses the pipe
        stopped = true;
    });
    // A stop that does not wait has returned by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(stopped.load()) << "stopping did not wait for the notes";
    // Read slowly, so that a stop that returns while the last note is still
    // being written is back before what follows it.
    const QByteArray text = err.readAll(std::chrono::milliseconds(1));
    stopper.join();
    EXPECT_EQ(text, ("kyo-cli mcp: " + first + "\nkyo-cli mcp: " + last
                     + "\nkyo-cli mcp: 1 notes were dropped while standard error was not read\n")
                        .toUtf8());
}

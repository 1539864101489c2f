#include "mcp/mcp_output.h"

#include "mcp/json_helpers.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QHash>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace KyoCliMcp {

namespace {

constexpr qsizetype writeBlockBytes = 65536;

// The lines waiting for standard output and the thread that writes them.
struct OutputQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> lines;
    qsizetype queuedBytes = 0;
    bool running = false;
    bool stopping = false;
    bool wasBehind = false;
    std::thread writer;
    QPointer<QObject> receiver;
    std::function<void()> drained;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !lines.empty() || stopping; });
            if (lines.empty())
                return;
            // Small lines leave together, a large one on its own.
            QByteArray block = std::move(lines.front());
            lines.pop_front();
            if (block.size() < writeBlockBytes) {
                block.reserve(writeBlockBytes);
                while (!lines.empty() && block.size() + lines.front().size() <= writeBlockBytes) {
                    block.append(lines.front());
                    lines.pop_front();
                }
            }
            lock.unlock();
            writeAll(STDOUT_FILENO, block);
            lock.lock();
            queuedBytes -= block.size();
            if (lines.empty() && wasBehind) {
                wasBehind = false;
                changed.notify_all();
                if (receiver)
                    QMetaObject::invokeMethod(receiver.data(), [done = drained] { done(); }, Qt::QueuedConnection);
            }
        }
    }
};

OutputQueue &outputQueue()
{
    static OutputQueue queue;
    return queue;
}

} // namespace

void writeAll(int fd, const QByteArray &bytes)
{
    // Straight to the descriptor, so a line leaves in as few writes as the
    // pipe allows. Failures end the write silently: a vanished reader must
    // not end the bridge.
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        left -= written;
    }
}

namespace {

// The notes waiting for standard error and the thread that writes them.
// Made once and never destroyed: a writer still blocked on a standard error
// nobody reads is left behind when the process ends.
struct NoteQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<QByteArray> notes;
    qsizetype queuedBytes = 0;
    qint64 dropped = 0;
    bool running = false;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !notes.empty(); });
            QByteArray note = std::move(notes.front());
            notes.pop_front();
            lock.unlock();
            writeAll(STDERR_FILENO, note);
            lock.lock();
            queuedBytes -= note.size();
            if (dropped > 0 && queuedBytes == 0) {
                const QByteArray told = "kyo-cli mcp: " + QByteArray::number(dropped)
                    + " notes were dropped while standard error was not read\n";
                dropped = 0;
                notes.push_back(told);
                queuedBytes += told.size();
            }
            changed.notify_all();
        }
    }
};

NoteQueue &noteQueue()
{
    static NoteQueue *queue = new NoteQueue;
    return *queue;
}

void startNoteWriter()
{
    NoteQueue &queue = noteQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.running)
        return;
    queue.running = true;
    std::thread([&queue] { queue.run(); }).detach();
}

// Gives the notes waiting a moment to reach standard error at the end: the
// last one too, which has left the queue while it is being written, and the
// count of notes dropped that follows it.
void drainNotes()
{
    NoteQueue &queue = noteQueue();
    std::unique_lock<std::mutex> lock(queue.mutex);
    queue.changed.wait_for(lock, std::chrono::seconds(1), [&queue] { return queue.queuedBytes == 0; });
}

} // namespace

void logNote(const QString &text)
{
    QByteArray note = "kyo-cli mcp: " + text.toUtf8() + '\n';
    NoteQueue &queue = noteQueue();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.running) {
            if (queue.queuedBytes + note.size() > noteQueueBytes) {
                ++queue.dropped;
                return;
            }
            queue.queuedBytes += note.size();
            queue.notes.push_back(std::move(note));
            queue.changed.notify_all();
            return;
        }
    }
    writeAll(STDERR_FILENO, note);
}

void logRepeatedNote(int kind, const std::function<QString()> &text)
{
    // Main thread only.
    static QHash<int, qint64> counts;
    const qint64 count = ++counts[kind];
    if (count <= repeatedNotesShown)
        logNote(text());
    else if (count % repeatedNoteEvery == 0)
        logNote(QStringLiteral("%1 (%2 notes like this so far; only one in %3 is shown now)")
                    .arg(text())
                    .arg(count)
                    .arg(repeatedNoteEvery));
}

void writeOutputLine(QByteArray line)
{
    // The line feed goes as a piece of its own: appending it could copy a
    // large line.
    static const QByteArray lineFeed("\n");
    OutputQueue &queue = outputQueue();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (queue.running) {
            queue.queuedBytes += line.size() + 1;
            queue.wasBehind = queue.wasBehind || queue.queuedBytes > outputBehindBytes;
            const bool wasEmpty = queue.lines.empty();
            queue.lines.push_back(std::move(line));
            queue.lines.push_back(lineFeed);
            if (wasEmpty) // the writer waits only on an empty queue
                queue.changed.notify_all();
            return;
        }
    }
    if (line.size() < 65536) {
        line.append('\n');
        writeAll(STDOUT_FILENO, line);
        return;
    }
    writeAll(STDOUT_FILENO, line);
    writeAll(STDOUT_FILENO, lineFeed);
}

void writeJsonLine(const QJsonValue &value)
{
    writeOutputLine(compactJson(value.isArray() ? value : QJsonValue(value.toObject())));
}

void writeReplyBytes(const QByteArray &bytes)
{
    // Written as they are: parsing and writing them again would cost a
    // batch's answers several times over.
    if (!bytes.startsWith('{') && !bytes.startsWith('['))
        return;
    writeOutputLine(bytes);
}

void startOutputWriter(QObject *receiver, const std::function<void()> &drained)
{
    startNoteWriter();
    OutputQueue &queue = outputQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    if (queue.running)
        return;
    queue.receiver = receiver;
    queue.drained = drained;
    queue.running = true;
    queue.stopping = false;
    queue.writer = std::thread([&queue] { queue.run(); });
}

void stopOutputWriter()
{
    OutputQueue &queue = outputQueue();
    {
        std::lock_guard<std::mutex> lock(queue.mutex);
        if (!queue.running)
            return;
        queue.stopping = true;
        queue.receiver = nullptr;
        queue.changed.notify_all();
    }
    queue.writer.join();
    std::lock_guard<std::mutex> lock(queue.mutex);
    queue.running = false;
    queue.wasBehind = false;
    queue.changed.notify_all();
    drainNotes();
}

bool outputBehind()
{
    OutputQueue &queue = outputQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.queuedBytes > outputBehindBytes;
}

qsizetype outputQueuedBytes()
{
    OutputQueue &queue = outputQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    return queue.queuedBytes;
}

} // namespace KyoCliMcp

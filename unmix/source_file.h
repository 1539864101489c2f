// The media source of one separation attempt, as ffmpeg decodes it.
#pragma once

#include <QByteArray>
#include <QString>

#include "removal_on_signal.h"

// Opened without waiting, and what was opened looked at: what can wait or
// never ends (a FIFO, a socket, a character device) and a folder are
// refused; a regular file or a block device is kept open, and ffmpeg reads
// that very file through childPath(), whatever the name points to by then.
class SourceFile {
public:
    SourceFile() = default;
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;
    ~SourceFile();

    // False with the reason: "source PATH is not a regular file: it is a
    // FIFO", or why it cannot be opened.
    bool open(const QString &path, QString &error);
    // Open, closed on exec: pass it to the child that reads childPath().
    int descriptor() const { return fd_; }
    // Opens the file anew at its start in a child that inherits descriptor(),
    // so every decode of the attempt reads it whole. Where the source's name
    // has an extension, this is a link in the temporary folder that ends in
    // the same extension, for the formats ffmpeg tells by it alone.
    QString childPath() const;
    // Up to maxBytes from the start, read without moving the descriptor.
    QByteArray head(qint64 maxBytes) const;
    void close();

private:
    int fd_ = -1;
    QString link_; // the named link to the descriptor, when one was made
    RemovalOnSignal linkRemoval_;
};

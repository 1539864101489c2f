// The media source of one separation attempt, as ffmpeg decodes it.
#pragma once

#include <QByteArray>
#include <QString>

// Opened without waiting, and what was opened looked at: what can wait or
// never ends (a FIFO, a socket, a character device) and a folder are
// refused; a regular file or a block device is kept open, and ffmpeg reads
// that very file through childPath(), whatever the name points to by then.
// Nothing of it is ever named on disk.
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
    // so every decode of the attempt reads it whole.
    QString childPath() const;
    // The name that tells ffmpeg's format probe what the source's own name
    // tells it: "source", and the name's extension when it has one that a
    // format could be named by ("source.g722"). No other part of the name
    // reaches ffmpeg, so no pattern in it makes ffmpeg read other files.
    QString probeName() const { return probeName_; }
    // Up to maxBytes from the start, read without moving the descriptor.
    QByteArray head(qint64 maxBytes) const;
    void close();

private:
    int fd_ = -1;
    QString probeName_;
};

// text (ffmpeg's words about a run that read the source through
// childPath()) with that path named as the source's own: "file:" and the
// absolute path, as ffmpeg names a file it was given by path.
QString namingSource(const QString &text, const QString &childPath, const QString &sourcePath);

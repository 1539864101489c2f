// Files of the worker that have no name while they are written: however the
// process ends (SIGKILL and crashes included) no scratch or half-written file
// stays behind, and an outcome file appears under its name whole, in one
// rename. A child process (ffmpeg) reaches such a file through childPath()
// when it inherits descriptor().
#pragma once

#include <QString>

#include <memory>

#include "removal_on_signal.h"

class ReplacedFile;

class UnnamedFile {
public:
    enum Use {
        Scratch, // never named; its space goes with its last descriptor
        Outcome, // named at the end by publish()
    };

    UnnamedFile() = default;
    UnnamedFile(const UnnamedFile &) = delete;
    UnnamedFile &operator=(const UnnamedFile &) = delete;
    ~UnnamedFile();

    // Creates an empty file in folder, open for reading and writing; false
    // with the reason. Where the file system has no unnamed files, the file
    // gets a hidden temporary name: at once removed for a scratch file, kept
    // (and removed on a failure or an ending signal) for an outcome file.
    bool create(const QString &folder, Use use, QString &error);
    int descriptor() const { return fd_; }
    // The path that opens this file in a child that inherits descriptor().
    QString childPath() const;
    // Writes all of bytes at the current offset; false with the reason.
    bool write(const char *bytes, qint64 size, QString &error);
    // Flushes the file to its storage; false with the reason.
    bool sync(QString &error);
    // Gives the file the name path (in the folder it was created in),
    // replacing an earlier file there; false with the reason, and then no
    // file of this one is left at path. With replaced given, a file that was
    // at path is kept (see ReplacedFile) and *replaced set to it, else null.
    bool publish(const QString &path, QString &error, std::shared_ptr<ReplacedFile> *replaced = nullptr);
    // Closes the file; a scratch file is gone with it.
    void close();

private:
    int fd_ = -1;
    QString folder_;
    QString temporaryName_; // set while the fallback name exists
    RemovalOnSignal removal_;
};

// The file that a publish replaced, kept under a hidden name until the run's
// outcome is settled: restore() puts it back at its path in place of the
// published file, and so does a signal that ends the worker meanwhile.
// Dropped without restore(), the kept name goes, and the published file
// stays. The kept file is locked meanwhile, so that another run's sweep
// (removeStaleHiddenNames) leaves it.
class ReplacedFile {
public:
    ReplacedFile() = default;
    ReplacedFile(const ReplacedFile &) = delete;
    ReplacedFile &operator=(const ReplacedFile &) = delete;
    ~ReplacedFile();
    // Renames the kept file back to its path; false with the reason.
    bool restore(QString &error);

private:
    friend class UnnamedFile;
    QString path_;
    QString keptName_;
    bool moved_ = false; // no hard link: the file was moved away, path has none
    int lockFd_ = -1;
    RemovalOnSignal removal_;
};

// Removes from folder the hidden names that earlier runs left there when they
// were ended by SIGKILL or a crash on a file system without unnamed files.
// A name is removed only when no process still holds its file: the run that
// made an outcome file holds a lock on it while the file is open.
void removeStaleHiddenNames(const QString &folder);

// The text of an errno value.
QString systemErrorText(int error);

// The temporary file that a downloaded job result goes into as it arrives:
// nameless in the temporary folder (made without a name where the file
// system can, otherwise named and removed at once), so that nothing is left
// behind however the program ends.
#pragma once

#include <QByteArray>
#include <QString>

namespace kyo {

class DownloadFile
{
public:
    DownloadFile() = default;
    ~DownloadFile();
    DownloadFile(const DownloadFile &) = delete;
    DownloadFile &operator=(const DownloadFile &) = delete;

    // Makes the file in folder; false with error() set when it cannot.
    bool open(const QString &folder);
    // Appends bytes; false with error() set when they could not all be
    // written (a full disk among the reasons).
    bool append(const QByteArray &bytes);
    // The whole content, read through a memory map that lives as long as
    // this object; a null array with error() set when it cannot be mapped.
    QByteArray content();
    qint64 size() const { return size_; }
    QString error() const { return error_; }

private:
    int fd_ = -1;
    QString folder_;
    // A name that could not be removed at once: removed at the end, and by
    // the signal handler of leftover files meanwhile.
    QByteArray heldName_;
    void *mapped_ = nullptr;
    qint64 size_ = 0;
    QString error_;
};

} // namespace kyo

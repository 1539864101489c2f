// A request body that Qt cannot send twice.
#pragma once

#include <QByteArray>
#include <QIODevice>

#include <cstring>

namespace kyo {

// The body of a request that changes something. Qt's HTTP layer sends a
// request again by itself when the server closes the connection before
// answering; it can do so only when it can rewind the body. This device
// cannot be rewound, so such a request reaches the server at most once and
// the reply fails instead of being sent twice.
class OneShotBody : public QIODevice {
public:
    explicit OneShotBody(const QByteArray &data) : data_(data) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    bool seek(qint64) override { return false; }
    qint64 bytesAvailable() const override { return (data_.size() - offset_) + QIODevice::bytesAvailable(); }
    bool atEnd() const override { return offset_ >= data_.size() && QIODevice::bytesAvailable() == 0; }

protected:
    qint64 readData(char *into, qint64 maximum) override
    {
        const qint64 count = qMin(maximum, qint64(data_.size()) - offset_);
        if (count <= 0)
            return offset_ >= data_.size() ? -1 : 0;
        memcpy(into, data_.constData() + offset_, size_t(count));
        offset_ += count;
        return count;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray data_;
    qint64 offset_ = 0;
};

} // namespace kyo

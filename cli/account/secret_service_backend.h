// Credential entries in the desktop keyring, through bounded secret-service
// calls.
#pragma once

#include "account/credential_backend.h"

namespace kyo {

class LibsecretBackend : public KyoPersonCredentialStore::Backend {
public:
    // Milliseconds each keyring call waits before the caller gives up.
    static constexpr int timeoutMs = 3000;
    // Longest value in bytes that read passes on; anything longer reads as empty.
    static constexpr qsizetype largestValue = 256;

    ~LibsecretBackend() override = default;
    QByteArray read(const QString &key) override;
    QByteArray read(const QString &key, bool *answered) override;
    bool write(const QString &key, const QByteArray &value) override;
    bool remove(const QString &key) override;
    const char *kindName() const override { return "libsecret"; }
};

} // namespace kyo

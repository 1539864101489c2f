// Credential entries as owner-only files in the person-credentials folder
// beside the settings file.
#pragma once

#include "account/credential_backend.h"

namespace kyo {

class KyoPersonCredentialStore::FileBackend : public KyoPersonCredentialStore::Backend {
public:
    explicit FileBackend(const QString &folder);
    ~FileBackend() override = default;
    QByteArray read(const QString &key) override;
    QByteArray read(const QString &key, bool *answered) override;
    bool write(const QString &key, const QByteArray &value) override;
    bool remove(const QString &key) override;
    const char *kindName() const override { return "file"; }

    QString entryPath(const QString &key) const;
    // Makes sure the folder is a real folder of this user with mode 0700.
    bool ensureFolder();

private:
    QString folder_;
};

} // namespace kyo

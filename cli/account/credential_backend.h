// What a person-credential store is, and the rules for its keys and values.
#pragma once

#include <QByteArray>
#include <QString>

#include "account/person_credential_store.h"

namespace kyo {

// One place that keeps credential entries (the desktop keyring, or files).
// Keys passed in are already normalised; no operation throws.
class KyoPersonCredentialStore::Backend {
public:
    virtual ~Backend() = default;
    // The stored value, or empty bytes when there is none or it can't be read.
    virtual QByteArray read(const QString &key) = 0;
    // As read(key); *answered (when given) is false when the store could not
    // answer (a locked keyring, no answer in time).
    virtual QByteArray read(const QString &key, bool *answered) = 0;
    // True only when later reads return this value.
    virtual bool write(const QString &key, const QByteArray &value) = 0;
    // True when no entry is left under the key (also when there was none).
    virtual bool remove(const QString &key) = 0;
    // "file" or "libsecret"; recorded in the settings, so it never changes.
    virtual const char *kindName() const = 0;
};

// The key trimmed and upper-cased; empty unless it has 1 to 128 characters
// of "-", "_", digits and letters.
QString normalizedEntryKey(const QString &key);
// Exactly 48 bytes: the version prefix and 43 URL-safe base64 characters.
bool hasCredentialForm(const QByteArray &value);

} // namespace kyo

// Which credential stores a run has, and how one entry is read from,
// written to and removed from them.
#pragma once

#include "account/credential_backend.h"

#include <QList>

namespace kyo {

// The stores of this run, keyring first: built afresh at every call.
QList<KyoPersonCredentialStore::Backend *> credentialBackends();
// The settings file's folder followed by "/person-credentials", or empty.
QString fileStoreFolder();
QString newestStoreKey(const QString &normalizedKey);
// The kind name of the first store, or "none".
QString firstStoreKind();

// The first value of the credential form; *answered false when no store gave
// one and some store could not answer.
QByteArray readFromStores(const QString &key, bool *answered = nullptr);
bool writeToStores(const QString &key, const QByteArray &value);
// True when every store removed the entry.
bool removeFromStores(const QString &key);

} // namespace kyo

// Bounded calls to the desktop secret service (the keyring on the session
// bus) through libsecret, loaded at run time. Each call runs on a thread of
// its own while the caller waits up to its time-out; one call at a time per
// process; locked keyrings are never unlocked.
#pragma once

#include <QByteArray>

namespace kyo::KyoSecretService {

struct Entry {
    QByteArray schema;
    QByteArray service;
    QByteArray account;
};

// True when a session bus is named and libsecret with every function it
// needs could be loaded. Never talks to the bus.
bool isAvailable();
// The entry's value, or empty bytes; *answered is false when the keyring
// could not answer (no bus, no library, another call outstanding, time-out,
// only locked matches).
QByteArray read(const Entry &entry, int timeoutMs, bool *answered = nullptr);
// True when the value was stored (never into a locked keyring).
bool write(const Entry &entry, const QByteArray &label, const QByteArray &value, int timeoutMs);
// True when the call finished without any error and no matching item was
// locked; false when the entry may still be there.
bool remove(const Entry &entry, int timeoutMs);

// The entry with its service scoped to the isolated profile, if any.
Entry scopedEntry(const Entry &entry);

} // namespace kyo::KyoSecretService

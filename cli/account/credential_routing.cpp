/*
 * Routes each credential read, write and removal over this run's stores: the keyring when the
 * secret service is available, then a file store beside the settings file. When both exist, a
 * write lands in the first store that accepts it. That store's kind is recorded under a per-key
 * settings entry, and the entry is removed from the other store, so reads try the recorded store
 * first. Keys are normalised here before any store sees them.
 */
#include "account/credential_routing.h"

#include "account/file_credential_backend.h"
#include "account/secret_service.h"
#include "account/secret_service_backend.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <mutex>

namespace kyo {

namespace {

KyoPersonCredentialStore::Backend *fileStore()
{
    // Created once under the lock and never freed; an empty folder leaves it null, so a later call
    // tries again.
    static std::mutex creation;
    static KyoPersonCredentialStore::FileBackend *store = nullptr;
    std::lock_guard<std::mutex> guard(creation);
    if (!store) {
        const QString folder = fileStoreFolder();
        if (!folder.isEmpty())
            store = new KyoPersonCredentialStore::FileBackend(folder); // kept until exit
    }
    return store;
}

QString kindOf(KyoPersonCredentialStore::Backend *store)
{
    return QLatin1String(store->kindName());
}

} // namespace

QString fileStoreFolder()
{
    const QString name = QSettings().fileName();
    // A relative name, or one starting with a backslash, gives no folder, and then no file store
    // exists.
    if (name.isEmpty() || QFileInfo(name).isRelative() || name.startsWith(QLatin1Char('\\')))
        return {};
    return QFileInfo(name).absolutePath() + QStringLiteral("/person-credentials");
}

QList<KyoPersonCredentialStore::Backend *> credentialBackends()
{
    // The keyring object lives for the whole run but is listed only while the secret service is
    // available.
    static LibsecretBackend keyring;
    QList<KyoPersonCredentialStore::Backend *> list;
    if (KyoSecretService::isAvailable())
        list.append(&keyring);
    if (KyoPersonCredentialStore::Backend *files = fileStore())
        list.append(files);
    return list;
}

QString newestStoreKey(const QString &normalizedKey)
{
    return QStringLiteral("personCredential/newestStore/") + normalizedKey;
}

QString firstStoreKind()
{
    const auto list = credentialBackends();
    return list.isEmpty() ? QStringLiteral("none") : kindOf(list.first());
}

QByteArray readFromStores(const QString &key, bool *answered)
{
    if (answered)
        *answered = true;
    const QString normal = normalizedEntryKey(key);
    if (normal.isEmpty())
        return {};
    auto list = credentialBackends();
    if (list.size() > 1) {
        // stable_partition moves the store of the recorded kind to the front, and the others keep
        // keyring-first order. A missing or unknown kind leaves the order unchanged.
        const QString newest = QSettings().value(newestStoreKey(normal)).toString();
        std::stable_partition(list.begin(), list.end(),
                              [&](KyoPersonCredentialStore::Backend *store) { return kindOf(store) == newest; });
    }
    bool everyAnswered = true;
    for (KyoPersonCredentialStore::Backend *store : list) {
        bool storeAnswered = true;
        // A value that is not of the credential form is removed from that store and the search
        // goes on, so a corrupt entry is never returned.
        const QByteArray value = store->read(normal, &storeAnswered).trimmed();
        everyAnswered = everyAnswered && storeAnswered;
        if (value.isEmpty())
            continue;
        if (hasCredentialForm(value))
            return value;
        store->remove(normal);
        qWarning().noquote() << QStringLiteral("person credential: removed a malformed entry from the %1 store")
                                    .arg(kindOf(store));
    }
    // A found value returns early with *answered still true, even if an earlier store could not
    // answer. It is lowered only when nothing usable was found.
    if (answered)
        *answered = everyAnswered;
    return {};
}

bool writeToStores(const QString &key, const QByteArray &value)
{
    const QString normal = normalizedEntryKey(key);
    // Both a bad key and a value not of the credential form are refused before any store is
    // touched.
    if (normal.isEmpty() || !hasCredentialForm(value))
        return false;
    const auto list = credentialBackends();
    for (KyoPersonCredentialStore::Backend *store : list) {
        if (!store->write(normal, value)) {
            qWarning().noquote() << QStringLiteral("person credential: the %1 store refused the entry")
                                        .arg(kindOf(store));
            continue;
        }
        // The kind is recorded and synced before the other copies are removed. If a removal fails,
        // reads still prefer the fresh copy.
        if (list.size() > 1) {
            QSettings settings;
            settings.setValue(newestStoreKey(normal), kindOf(store));
            settings.sync();
            for (KyoPersonCredentialStore::Backend *other : list) {
                if (other != store)
                    other->remove(normal);
            }
        }
        return true;
    }
    return false;
}

bool removeFromStores(const QString &key)
{
    const QString normal = normalizedEntryKey(key);
    // An invalid key can name no entry, so there is nothing to remove and the call succeeds.
    if (normal.isEmpty())
        return true;
    const auto list = credentialBackends();
    if (list.size() > 1) {
        QSettings settings;
        // The record goes first, so later reads fall back to keyring-first order.
        settings.remove(newestStoreKey(normal));
        settings.sync();
    }
    // Every store is still tried after one fails; the result is false if any failed.
    bool all = true;
    for (KyoPersonCredentialStore::Backend *store : list) {
        if (!store->remove(normal)) {
            all = false;
            qWarning().noquote() << QStringLiteral("person credential: the %1 store could not remove the entry")
                                        .arg(kindOf(store));
        }
    }
    return all;
}

} // namespace kyo

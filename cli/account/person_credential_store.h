// The store of this installation's person credential: the current
// credential, its owner records and the credentials of earlier persons whose
// revocation is still owed. One process-wide state under one mutex; entries
// live in the stores that credential_routing.h lists.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <mutex>
#include <utility>

class QSettings;

namespace kyo {

class KyoPersonCredentialStore {
public:
    class Backend;
    class FileBackend;

    virtual ~KyoPersonCredentialStore() = default;

    // The process-wide store.
    static KyoPersonCredentialStore &instance();
    // Replaces the process-wide store (tests); nullptr restores the default.
    static void setInstance(KyoPersonCredentialStore *store);

    // The credential (empty when none is known) and the change counter.
    virtual std::pair<QByteArray, quint64> currentCredential();
    // True when no credential is known because a store could not answer.
    virtual bool isUnanswered();
    // 0 nothing to do, 1 still no answer, 2 answered without a usable value,
    // 3 the credential is now known.
    virtual int readAgain();
    // Removes the credential from every store and drops the owner records;
    // false when a store may still hold it.
    virtual bool forgetCredential();
    // Keeps a newly issued credential for personId; false when it lacks the
    // credential form.
    virtual bool storeCredential(const QByteArray &credential, const QString &personId);
    // Records the current credential as personId's.
    virtual void bindCredentialOwner(const QString &personId);
    // Queues a credential for revocation: -1 when it lacks the credential
    // form, 0 when it is kept for this run only, else its marker slot (1-4).
    virtual int queueRevokeInSlot(const QByteArray &credential);
    bool queueRevoke(const QByteArray &credential) { return queueRevokeInSlot(credential) >= 0; }
    // The credentials whose revocation is owed, oldest first.
    virtual QList<QByteArray> revokesToSend();
    // Settles a revocation; false when a marker could not be removed.
    virtual bool finishRevoke(const QByteArray &credential);
    // Before a newly derived installation id is stored: removes entries an
    // earlier installation left under it. Takes no lock while it asks the
    // stores; never reads the installation id through the settings hook.
    bool dropStale(const QString &newId, QSettings &settings, const QString &homeFolder = userHomeFolder());

    // The owner tag of a credential: 16 hex digits of SHA-256.
    static QString ownerTag(const QByteArray &credential);
    static QString revokeMarkerKey(const QString &key, int slot);
    // The decimal slots of personCredential/pendingRevokes, 1 to 4, once each.
    static QList<int> readPendingSlots();
    static bool isPerUserConfigFile(const QString &settingsFileName, const QString &homeFolder);
    static QString userHomeFolder();

private:
    struct PendingRevoke {
        int slot = 0;
        QByteArray credential;
    };

    static QString entryKey();
    void ensureLoaded(const QString &key);
    QByteArray checkOwner(const QByteArray &credential);
    bool ownedByAnotherPerson(const QByteArray &credential);
    static QString recordedOwner(const QByteArray &credential);
    static void recordOwner(const QByteArray &credential, const QString &personId);
    void loadPendingRevokes();
    void savePendingRevokes();

    std::mutex mutex_;
    bool loaded_ = false;
    QString cachedKey_;
    QByteArray cachedCredential_;
    quint64 changeCounter_ = 0;
    bool unanswered_ = false;
    bool withheldForAnotherPerson_ = false;
    bool pendingLoaded_ = false;
    QList<PendingRevoke> pendingRevokes_;
};

// The installation id hook's body: KyoPersonCredentialStore::dropStale of the
// process-wide store.
bool dropStaleCredentials(const QString &newId, QSettings &settings);

} // namespace kyo

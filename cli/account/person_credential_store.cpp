/*
 * Keeps this installation's person credential in the stores that credential_routing.h lists, under
 * an entry key equal to the upper-cased installation id. A cached copy is loaded lazily through
 * ensureLoaded, and each change bumps changeCounter_ so callers can tell whether what they hold is
 * still current. Owner records in the settings tie a credential's tag to a person id, and a
 * credential recorded for someone other than person/id is withheld. Earlier credentials still owed
 * a revocation are written as marker entries in up to four slots, whose numbers are listed in the
 * settings so they survive a restart. mutex_ guards all state, though readAgain and
 * loadPendingRevokes query the stores without holding it.
 */
#include "account/person_credential_store.h"

#include "account/account_constants.h"
#include "account/credential_routing.h"
#include "account/person_settings.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <algorithm>
#include <atomic>

#include <pwd.h>
#include <unistd.h>

namespace kyo {

namespace {

// When non-null, instance() returns this store instead of the static one.
std::atomic<KyoPersonCredentialStore *> replacement{nullptr};

// Holds "tag:personId" strings, newest first, at most ownerRecordLimit of them.
const QString ownersKey = QStringLiteral("personCredential/owners");
const QString pendingKey = QStringLiteral("personCredential/pendingRevokes");
constexpr int ownerRecordLimit = 8;
// Marker slots are numbered 1 to 4; slot 0 marks a revoke kept in memory only.
constexpr int markerSlots = 4;

void information(const QString &text)
{
    qInfo().noquote() << text;
}

void warning(const QString &text)
{
    qWarning().noquote() << text;
}

QString ownerRecordPrefix(const QByteArray &credential)
{
    return KyoPersonCredentialStore::ownerTag(credential) + QLatin1Char(':');
}

} // namespace

KyoPersonCredentialStore &KyoPersonCredentialStore::instance()
{
    if (KyoPersonCredentialStore *store = replacement.load())
        return *store;
    static KyoPersonCredentialStore store;
    return store;
}

void KyoPersonCredentialStore::setInstance(KyoPersonCredentialStore *store)
{
    replacement.store(store);
}

// Empty when no installation id is stored; callers then skip every store read and write.
QString KyoPersonCredentialStore::entryKey()
{
    return QSettings().value(QStringLiteral("recommendations/deviceId")).toString().trimmed().toUpper();
}

// The hex digits are lower case, so the tag is the first 16 of them (64 bits) of the SHA-256 of
// the label plus the credential.
QString KyoPersonCredentialStore::ownerTag(const QByteArray &credential)
{
    const QByteArray digest = QCryptographicHash::hash(QByteArray(account::credentialOwnerLabel) + credential,
                                                       QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(16));
}

// For example, key "KYO-X" and slot 2 give "KYO-X-REVOKE-2".
QString KyoPersonCredentialStore::revokeMarkerKey(const QString &key, int slot)
{
    return key + QStringLiteral("-REVOKE-") + QString::number(slot);
}

// Must be called with mutex_ held; the store read below happens under it. The cache reloads only
// on first use or when the key changes, and each reload bumps the counter.
void KyoPersonCredentialStore::ensureLoaded(const QString &key)
{
    if (loaded_ && key == cachedKey_)
        return;
    cachedKey_ = key;
    bool answered = true;
    withheldForAnotherPerson_ = false;
    // answered stays true unless readFromStores reports no answer; an empty key loads nothing and
    // counts as answered.
    cachedCredential_ = key.isEmpty() ? QByteArray() : checkOwner(readFromStores(key, &answered));
    loaded_ = true;
    unanswered_ = !answered;
    if (unanswered_)
        information(QStringLiteral("person credential: the %1 store could not answer (an entry in a locked keyring, "
                                   "or no answer in time): not known yet, read again later, never unlocked")
                        .arg(firstStoreKind()));
    ++changeCounter_;
}

// Logs only the first time after withheldForAnotherPerson_ was last cleared, so repeated loads do
// not repeat the message.
QByteArray KyoPersonCredentialStore::checkOwner(const QByteArray &credential)
{
    if (credential.isEmpty() || !ownedByAnotherPerson(credential))
        return credential;
    if (!withheldForAnotherPerson_)
        information(QStringLiteral("person credential: the vault holds a credential stored for another person than "
                                   "the one signed in here; it is not sent, and the next Kyo Cloud action asks to "
                                   "sign in again"));
    withheldForAnotherPerson_ = true;
    return {};
}

// No record means the credential is not withheld, and "!" always counts as another person. When
// person/id is blank, any recorded owner differs and the credential is withheld.
bool KyoPersonCredentialStore::ownedByAnotherPerson(const QByteArray &credential)
{
    const QString owner = recordedOwner(credential);
    if (owner.isEmpty())
        return false;
    if (owner == QLatin1String("!"))
        return true;
    return owner != QSettings().value(QStringLiteral("person/id")).toString().trimmed();
}

// The first matching record wins; recordOwner prepends, so it is the newest.
QString KyoPersonCredentialStore::recordedOwner(const QByteArray &credential)
{
    if (credential.isEmpty())
        return {};
    const QString prefix = ownerRecordPrefix(credential);
    const QStringList records = QSettings().value(ownersKey).toStringList();
    for (const QString &record : records) {
        if (record.startsWith(prefix))
            return record.mid(prefix.size()).trimmed();
    }
    return {};
}

// Drops any earlier record for this credential and prepends the new one; a blank personId only
// drops it. The list is then cut to eight by removing the oldest records.
void KyoPersonCredentialStore::recordOwner(const QByteArray &credential, const QString &personId)
{
    QSettings settings;
    const QString prefix = ownerRecordPrefix(credential);
    QStringList records = settings.value(ownersKey).toStringList();
    records.removeIf([&](const QString &record) { return record.startsWith(prefix); });
    if (const QString person = personId.trimmed(); !person.isEmpty())
        records.prepend(prefix + person);
    while (records.size() > ownerRecordLimit)
        records.removeLast();
    if (records.isEmpty())
        settings.remove(ownersKey);
    else
        settings.setValue(ownersKey, records);
    settings.sync();
}

std::pair<QByteArray, quint64> KyoPersonCredentialStore::currentCredential()
{
    const QString key = entryKey();
    std::lock_guard<std::mutex> lock(mutex_);
    ensureLoaded(key);
    return {cachedCredential_, changeCounter_};
}

bool KyoPersonCredentialStore::isUnanswered()
{
    const QString key = entryKey();
    std::lock_guard<std::mutex> lock(mutex_);
    ensureLoaded(key);
    return unanswered_ && cachedCredential_.isEmpty();
}

// Releases mutex_ while asking the stores so other calls are not blocked. The result is discarded
// (0) if the counter or key changed meanwhile, or another call already got an answer. A store
// still silent gives 1. An empty or withheld value gives 2 and clears unanswered_ without bumping
// the counter. A usable value gives 3.
int KyoPersonCredentialStore::readAgain()
{
    const QString key = entryKey();
    std::unique_lock<std::mutex> lock(mutex_);
    ensureLoaded(key);
    if (!(unanswered_ && cachedCredential_.isEmpty() && !key.isEmpty()))
        return 0;
    const quint64 counter = changeCounter_;
    lock.unlock();
    bool answered = true;
    const QByteArray value = readFromStores(key, &answered);
    lock.lock();
    if (changeCounter_ != counter || cachedKey_ != key || !unanswered_)
        return 0;
    if (!answered)
        return 1;
    unanswered_ = false;
    const QByteArray checked = checkOwner(value);
    if (checked.isEmpty())
        return 2;
    cachedCredential_ = checked;
    ++changeCounter_;
    return 3;
}

// An empty key counts as removed. The cached state resets even when removal fails, and all owner
// records are dropped, not only this credential's.
bool KyoPersonCredentialStore::forgetCredential()
{
    const QString key = entryKey();
    std::lock_guard<std::mutex> lock(mutex_);
    const bool removed = key.isEmpty() || removeFromStores(key);
    cachedKey_ = key;
    loaded_ = true;
    cachedCredential_.clear();
    unanswered_ = false;
    withheldForAnotherPerson_ = false;
    QSettings settings;
    settings.remove(ownersKey);
    settings.sync();
    ++changeCounter_;
    return removed;
}

bool KyoPersonCredentialStore::storeCredential(const QByteArray &credential, const QString &personId)
{
    if (!hasCredentialForm(credential))
        return false;
    const QString key = entryKey();
    std::lock_guard<std::mutex> lock(mutex_);
    // Loading first keeps a later ensureLoaded with the same key from replacing the new credential
    // with an older stored one.
    ensureLoaded(key);
    // A failed write still keeps the credential in memory and returns true.
    if (key.isEmpty() || !writeToStores(key, credential))
        warning(QStringLiteral("person credential: kept for this run only; the %1 store could not keep it")
                    .arg(firstStoreKind()));
    recordOwner(credential, personId);
    cachedCredential_ = credential;
    unanswered_ = false;
    withheldForAnotherPerson_ = false;
    ++changeCounter_;
    return true;
}

// A blank person is ignored, and a record is written only when it differs, so the settings are not
// rewritten on each call.
void KyoPersonCredentialStore::bindCredentialOwner(const QString &personId)
{
    const QString person = personId.trimmed();
    if (person.isEmpty())
        return;
    const QString key = entryKey();
    std::lock_guard<std::mutex> lock(mutex_);
    ensureLoaded(key);
    if (!cachedCredential_.isEmpty() && recordedOwner(cachedCredential_) != person)
        recordOwner(cachedCredential_, person);
}

// For example, ["2", "x", "2", "7"] gives [2].
QList<int> KyoPersonCredentialStore::readPendingSlots()
{
    QList<int> slots;
    const QStringList texts = QSettings().value(pendingKey).toStringList();
    for (const QString &text : texts) {
        bool ok = false;
        const int slot = text.toInt(&ok, 10);
        if (ok && slot >= 1 && slot <= markerSlots && !slots.contains(slot))
            slots.append(slot);
    }
    return slots;
}

// Checks pendingLoaded_ before and after reading the markers without the lock, so only one caller
// merges them. An unanswered marker is kept with an empty credential so its slot stays reserved.
// Items whose slot or credential were already queued in this run are skipped. Saving afterwards
// drops listed slots whose markers answered with no credential.
void KyoPersonCredentialStore::loadPendingRevokes()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pendingLoaded_)
            return;
    }
    QList<PendingRevoke> items;
    const QString key = entryKey();
    if (!key.isEmpty()) {
        for (const int slot : readPendingSlots()) {
            bool answered = true;
            const QByteArray value = readFromStores(revokeMarkerKey(key, slot), &answered);
            if (hasCredentialForm(value))
                items.append({slot, value});
            else if (!answered)
                items.append({slot, QByteArray()});
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingLoaded_)
        return;
    for (const PendingRevoke &item : items) {
        const bool known = std::any_of(pendingRevokes_.cbegin(), pendingRevokes_.cend(), [&](const PendingRevoke &p) {
            return p.slot == item.slot || (!item.credential.isEmpty() && p.credential == item.credential);
        });
        if (!known)
            pendingRevokes_.append(item);
    }
    pendingLoaded_ = true;
    savePendingRevokes();
}

void KyoPersonCredentialStore::savePendingRevokes()
{
    QStringList slots;
    for (const PendingRevoke &item : std::as_const(pendingRevokes_)) {
        if (item.slot > 0)
            slots.append(QString::number(item.slot));
    }
    QSettings settings;
    if (slots.isEmpty())
        settings.remove(pendingKey);
    else
        settings.setValue(pendingKey, slots);
    settings.sync();
}

// A credential already queued returns its existing slot. Otherwise the lowest free slot is taken,
// so with slots 1 and 3 in use it picks 2. With no key or all four slots in use, it stays at 0 and
// lives in memory only.
int KyoPersonCredentialStore::queueRevokeInSlot(const QByteArray &credential)
{
    if (!hasCredentialForm(credential))
        return -1;
    loadPendingRevokes();
    const QString key = entryKey();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PendingRevoke &item : std::as_const(pendingRevokes_)) {
        if (item.credential == credential)
            return item.slot;
    }
    int slot = 0;
    if (!key.isEmpty()) {
        for (int candidate = 1; candidate <= markerSlots && slot == 0; ++candidate) {
            const bool used = std::any_of(pendingRevokes_.cbegin(), pendingRevokes_.cend(),
                                          [&](const PendingRevoke &p) { return p.slot == candidate; });
            if (!used)
                slot = candidate;
        }
    }
    pendingRevokes_.append({slot, credential});
    // The slot is listed before its marker is written, so every written marker is listed; a listed
    // slot whose marker was never written is dropped at the next load.
    savePendingRevokes();
    if (slot > 0) {
        if (writeToStores(revokeMarkerKey(key, slot), credential))
            return slot;
        pendingRevokes_.last().slot = 0;
        savePendingRevokes();
        slot = 0;
    }
    warning(QStringLiteral("person credential: the previous person's credential is kept for this run only until it "
                           "is revoked; the %1 store could not keep it")
                .arg(firstStoreKind()));
    return slot;
}

// Returns nothing while the current credential is unknown because a store did not answer, since a
// queued credential might be the one in use. Walking newest to oldest and prepending yields the
// oldest first. Entries equal to the current credential are dropped once their marker is removed,
// and kept but not sent if removal fails. Entries with an empty credential are skipped but kept.
QList<QByteArray> KyoPersonCredentialStore::revokesToSend()
{
    loadPendingRevokes();
    const QString key = entryKey();
    std::lock_guard<std::mutex> lock(mutex_);
    ensureLoaded(key);
    QList<QByteArray> result;
    if (unanswered_ && cachedCredential_.isEmpty())
        return result;
    bool dropped = false;
    for (qsizetype i = pendingRevokes_.size() - 1; i >= 0; --i) {
        const PendingRevoke item = pendingRevokes_.at(i);
        if (item.credential.isEmpty())
            continue;
        if (item.credential == cachedCredential_) {
            if (item.slot > 0 && !key.isEmpty() && !removeFromStores(revokeMarkerKey(key, item.slot)))
                continue;
            pendingRevokes_.removeAt(i);
            dropped = true;
            continue;
        }
        result.prepend(item.credential);
    }
    if (dropped) {
        information(QStringLiteral("person credential: a revoke waited for the credential this PC still uses (a "
                                   "switch that never finished); it is not sent"));
        savePendingRevokes();
    }
    return result;
}

// Removes every queued entry equal to the credential; an entry whose marker cannot be removed
// stays queued and makes the result false. The slot list is saved in either case.
bool KyoPersonCredentialStore::finishRevoke(const QByteArray &credential)
{
    if (credential.isEmpty())
        return true;
    loadPendingRevokes();
    const QString key = entryKey();
    std::lock_guard<std::mutex> lock(mutex_);
    bool result = true;
    for (qsizetype i = pendingRevokes_.size() - 1; i >= 0; --i) {
        const PendingRevoke item = pendingRevokes_.at(i);
        if (item.credential != credential)
            continue;
        if (item.slot > 0 && !key.isEmpty() && !removeFromStores(revokeMarkerKey(key, item.slot))) {
            result = false;
            continue;
        }
        pendingRevokes_.removeAt(i);
    }
    savePendingRevokes();
    return result;
}

// Takes the home folder from the password database entry of the real user id, not from the
// environment.
QString KyoPersonCredentialStore::userHomeFolder()
{
    const struct passwd *entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? QFile::decodeName(entry->pw_dir) : QString();
}

// True when the file sits one folder below home/.config. With home "/home/a",
// "/home/a/.config/Org/App.conf" matches, but "/home/a/.config/App.conf" does not, because its
// grandparent is "/home/a". A relative home never matches.
bool KyoPersonCredentialStore::isPerUserConfigFile(const QString &settingsFileName, const QString &homeFolder)
{
    const QString home = QDir::cleanPath(homeFolder);
    if (settingsFileName.isEmpty() || !home.startsWith(QLatin1Char('/')))
        return false;
    const QString file = QDir::cleanPath(settingsFileName);
    const QString parent = QFileInfo(QFileInfo(file).path()).path();
    return parent == QDir::cleanPath(home + QStringLiteral("/.config"));
}

// Works on newId, because the id is not stored yet when the hook calls this. It only acts on
// native-format per-user settings with no signed-in account. Markers in all four slots are removed
// and the in-memory queue is reset to reload later. It returns true only when a credential entry
// existed under the id and its removal succeeded.
bool KyoPersonCredentialStore::dropStale(const QString &newId, QSettings &settings, const QString &homeFolder)
{
    if (settings.format() != QSettings::NativeFormat || !isPerUserConfigFile(settings.fileName(), homeFolder))
        return false;
    if (accountSignedIn(settings))
        return false;
    const QString id = newId.trimmed();
    for (int slot = 1; slot <= markerSlots; ++slot) {
        const QString marker = revokeMarkerKey(id, slot);
        if (!readFromStores(marker).isEmpty())
            removeFromStores(marker);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pendingRevokes_.clear();
        pendingLoaded_ = false;
    }
    if (readFromStores(id).isEmpty())
        return false;
    const bool removed = removeFromStores(id);
    std::lock_guard<std::mutex> lock(mutex_);
    // cachedKey_ is upper-cased, so the comparison ignores case.
    if (loaded_ && cachedKey_.compare(id, Qt::CaseInsensitive) == 0) {
        cachedCredential_.clear();
        ++changeCounter_;
    }
    return removed;
}

bool dropStaleCredentials(const QString &newId, QSettings &settings)
{
    return KyoPersonCredentialStore::instance().dropStale(newId, settings);
}

} // namespace kyo

// The person credential store over the file store: entries, revoke markers,
// owner records, the file store's own rules, and stale entries dropped
// before a derived installation id is stored.
#include "account/credential_routing.h"
#include "account/file_credential_backend.h"
#include "account/installation_id.h"
#include "account/person_credential_store.h"
#include "account/secret_service.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstring>
#include <future>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kyo;

namespace {

// Builds a valid 48-byte credential that is distinct for each n: the number is left-padded with
// 'A' to 43 characters after "kyp1.". For example, credential(12) is "kyp1." followed by 41 'A'
// and then "12".
QByteArray credential(int n)
{
    return "kyp1." + QByteArray::number(n).rightJustified(43, 'A');
}

// One settings location for the whole program: the file store is made once
// per process, beside the first settings file.
QTemporaryDir &settingsRoot()
{
    static QTemporaryDir dir;
    return dir;
}

// lstat reports a link's own mode rather than its target's. The mask keeps the permission, setuid,
// setgid and sticky bits, and a path lstat cannot reach reads as 0.
int modeOf(const QString &path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return int(info.st_mode & 07777);
}

// The chmod after writing lets a test plant loose modes such as 0644, which the file store is
// expected to tighten.
void writeFile(const QString &path, const QByteArray &data, int mode)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
}

// Each test runs with no session bus address, so the secret service stays unused (see
// NeverUsedWithoutANamedSessionBus) and credentials go to the file store. Settings are redirected
// into the shared temporary folder.
class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsRoot().filePath("settings"));
        QSettings settings;
        // Clearing first removes keys left by an earlier test in the same settings file.
        settings.clear();
        // The padded lower-case id becomes the entry key "KYO-TEST-ID" once the store normalises
        // it.
        settings.setValue("recommendations/deviceId", " kyo-test-id ");
        settings.sync();
        // The folder is looked up only after the settings path is redirected, and it is emptied so
        // each test starts with no entries.
        folder_ = fileStoreFolder();
        QDir(folder_).removeRecursively();
    }

    QString entry(const QString &key) const { return folder_ + "/" + key; }
    // Returns an empty array when the entry is missing or cannot be opened.
    QByteArray stored(const QString &key) const
    {
        QFile file(entry(key));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Returns whatever ACTION printed to stderr, using googletest's internal capture.
    std::string captured(const std::function<void()> &action)
    {
        ::testing::internal::CaptureStderr();
        action();
        return ::testing::internal::GetCapturedStderr();
    }

    QString folder_;
};

} // namespace

TEST(CredentialForms, KeysAndValues)
{
    // Keys are trimmed and upper-cased. Letters, digits, hyphen and underscore pass up to 128
    // characters. Dots, slashes, spaces, empty text or 129 characters give "".
    EXPECT_EQ(normalizedEntryKey(" kyo-ab_1 "), "KYO-AB_1");
    EXPECT_EQ(normalizedEntryKey(QString(128, 'a')), QString(128, 'A'));
    for (const QString &bad : {QString(129, 'a'), QString("a.b"), QString("a/b"), QString("a b"), QString("")})
        EXPECT_EQ(normalizedEntryKey(bad), "") << bad.toStdString();
    // The credential form is exactly 48 bytes with the "kyp1." prefix. One byte short, one byte
    // over, another prefix, or a '+' in the body all fail.
    EXPECT_TRUE(hasCredentialForm(credential(1)));
    EXPECT_FALSE(hasCredentialForm(credential(1).left(47)));
    EXPECT_FALSE(hasCredentialForm(credential(1) + "A"));
    EXPECT_FALSE(hasCredentialForm("kyq1." + credential(1).mid(5)));
    EXPECT_FALSE(hasCredentialForm(credential(1).left(47) + "+"));
}

TEST_F(CredentialStore, KeepsTheCredentialOwnerOnly)
{
    KyoPersonCredentialStore store;
    // The credential is filed under the normalised installation id, in a folder of mode 0700 and a
    // file of mode 0600. The owner record pairs the credential's tag with the trimmed person id.
    EXPECT_TRUE(store.storeCredential(credential(1), " p-1 "));
    EXPECT_EQ(stored("KYO-TEST-ID"), credential(1));
    EXPECT_EQ(modeOf(folder_), 0700);
    EXPECT_EQ(modeOf(entry("KYO-TEST-ID")), 0600);
    const QStringList owners = QSettings().value("personCredential/owners").toStringList();
    ASSERT_EQ(owners.size(), 1);
    EXPECT_EQ(owners.first(), KyoPersonCredentialStore::ownerTag(credential(1)) + ":p-1");
    EXPECT_FALSE(QSettings().contains("personCredential/newestStore/KYO-TEST-ID")); // one store only

    // A fresh store, with the same person signed in, finds the credential again from the file.
    QSettings().setValue("person/id", "p-1");
    KyoPersonCredentialStore nextRun;
    EXPECT_EQ(nextRun.currentCredential().first, credential(1));
    // A 47-byte credential is refused and nothing is overwritten.
    EXPECT_FALSE(store.storeCredential(credential(2).left(47), "p-1"));
    // Forgetting removes both the file entry and every owner record.
    EXPECT_TRUE(nextRun.forgetCredential());
    EXPECT_FALSE(QFile::exists(entry("KYO-TEST-ID")));
    EXPECT_FALSE(QSettings().contains("personCredential/owners"));
}

TEST_F(CredentialStore, WithholdsAnotherPersonsCredential)
{
    KyoPersonCredentialStore store;
    // Stored for q-1 but read with p-1 signed in, the credential is withheld. The warning is
    // printed once even though it is read twice.
    store.storeCredential(credential(1), "q-1");
    QSettings().setValue("person/id", "p-1");
    KyoPersonCredentialStore nextRun;
    const std::string err = captured([&] {
        EXPECT_EQ(nextRun.currentCredential().first, "");
        EXPECT_EQ(nextRun.currentCredential().first, "");
    });
    EXPECT_EQ(err, "person credential: the vault holds a credential stored for another person than the one signed "
                   "in here; it is not sent, and the next Kyo Cloud action asks to sign in again\n");
    // Owner records: one per credential, newest first, at most eight.
    for (int n = 1; n <= 9; ++n)
        store.storeCredential(credential(n), "p-1");
    const QStringList owners = QSettings().value("personCredential/owners").toStringList();
    EXPECT_EQ(owners.size(), 8);
    EXPECT_EQ(owners.first(), KyoPersonCredentialStore::ownerTag(credential(9)) + ":p-1");
    EXPECT_EQ(owners.last(), KyoPersonCredentialStore::ownerTag(credential(2)) + ":p-1");
}

TEST_F(CredentialStore, QueuesRevocationsInFourSlots)
{
    KyoPersonCredentialStore store;
    store.storeCredential(credential(9), "p-1");
    std::string err = captured([&] {
        for (int n = 1; n <= 4; ++n)
            EXPECT_EQ(store.queueRevokeInSlot(credential(n)), n);
        EXPECT_EQ(store.queueRevokeInSlot(credential(5)), 0);
        EXPECT_EQ(store.queueRevokeInSlot(credential(2)), 2);
        EXPECT_EQ(store.queueRevokeInSlot("short"), -1);
    });
    EXPECT_EQ(err, "person credential: the previous person's credential is kept for this run only until it is "
                   "revoked; the file store could not keep it\n");
    // Pending slots are kept as strings. Each slot's credential lives in the entry "<installation
    // id>-REVOKE-<slot>" with mode 0600.
    EXPECT_EQ(QSettings().value("personCredential/pendingRevokes").toStringList(),
              (QStringList{"1", "2", "3", "4"}));
    EXPECT_EQ(stored("KYO-TEST-ID-REVOKE-3"), credential(3));
    EXPECT_EQ(modeOf(entry("KYO-TEST-ID-REVOKE-3")), 0600);
    // The in-memory item, credential(5), comes after the four slotted ones.
    EXPECT_EQ(store.revokesToSend(), (QList<QByteArray>{credential(1), credential(2), credential(3), credential(4),
                                                        credential(5)}));
    // Finishing a revoke removes its marker file and frees slot 2, which the next queued
    // credential takes.
    EXPECT_TRUE(store.finishRevoke(credential(2)));
    EXPECT_FALSE(QFile::exists(entry("KYO-TEST-ID-REVOKE-2")));
    EXPECT_EQ(store.queueRevokeInSlot(credential(6)), 2);

    // The next run finds the four markers; the run-only item is gone.
    QSettings().setValue("person/id", "p-1");
    KyoPersonCredentialStore nextRun;
    // A new store reads the markers back and lists credential(6) after credential(3) and
    // credential(4), even though it sits in slot 2. The in-memory credential(5) is not carried
    // over.
    EXPECT_EQ(nextRun.revokesToSend(), (QList<QByteArray>{credential(1), credential(3), credential(4), credential(6)}));
}

TEST_F(CredentialStore, DropsARevokeOwedForTheCurrentCredential)
{
    KyoPersonCredentialStore store;
    store.storeCredential(credential(1), "p-1");
    // The revoke for credential(1) is queued for the very credential the store now holds.
    store.queueRevoke(credential(1));
    store.queueRevoke(credential(2));
    QList<QByteArray> sent;
    const std::string err = captured([&] { sent = store.revokesToSend(); });
    // revokesToSend leaves out the revoke owed for the current credential, warns once, and removes
    // its REVOKE-1 marker.
    EXPECT_EQ(sent, QList<QByteArray>{credential(2)});
    EXPECT_EQ(err, "person credential: a revoke waited for the credential this PC still uses (a switch that never "
                   "finished); it is not sent\n");
    EXPECT_FALSE(QFile::exists(entry("KYO-TEST-ID-REVOKE-1")));
}

TEST_F(CredentialStore, PendingSlotsAndNoInstallationId)
{
    // Only slots 1 to 4 survive, each once: "x", "7", "0" and the second "2" are dropped.
    QSettings().setValue("personCredential/pendingRevokes", QStringList{"2", "x", "7", "2", "0"});
    EXPECT_EQ(KyoPersonCredentialStore::readPendingSlots(), QList<int>{2});

    // With no installation id there is no entry key, so the file store cannot be used.
    QSettings().remove("recommendations/deviceId");
    KyoPersonCredentialStore store;
    const std::string err = captured([&] {
        // Storing still succeeds, but only for this run. The revoke gets slot 0, no pending list
        // is written, and the folder stays missing or empty.
        EXPECT_TRUE(store.storeCredential(credential(1), "p-1"));
        EXPECT_EQ(store.queueRevokeInSlot(credential(2)), 0);
    });
    EXPECT_EQ(err, "person credential: kept for this run only; the file store could not keep it\n"
                   "person credential: the previous person's credential is kept for this run only until it is "
                   "revoked; the file store could not keep it\n");
    EXPECT_EQ(store.currentCredential().first, credential(1));
    EXPECT_FALSE(QSettings().contains("personCredential/pendingRevokes"));
    EXPECT_FALSE(QDir(folder_).exists() && !QDir(folder_).isEmpty());
}

TEST_F(CredentialStore, FileStoreReadsOnlyItsOwnRegularFiles)
{
    KyoPersonCredentialStore::FileBackend files(folder_);
    ASSERT_TRUE(files.ensureFolder());
    // The read trims surrounding whitespace and tightens the planted 0644 mode to 0600.
    writeFile(entry("A"), " " + credential(1) + "\n", 0644);
    EXPECT_EQ(files.read("A"), credential(1));
    EXPECT_EQ(modeOf(entry("A")), 0600);
    writeFile(entry("LONG"), QByteArray(300, 'x'), 0600);
    // Reads stop at 257 bytes, so an oversized file never passes the 48-byte credential form.
    EXPECT_EQ(files.read("LONG").size(), 257);

    // A link is never read through, and a write replaces the link itself.
    writeFile(settingsRoot().filePath("target"), credential(2), 0600);
    ASSERT_EQ(::symlink(QFile::encodeName(settingsRoot().filePath("target")).constData(),
                        QFile::encodeName(entry("LINK")).constData()), 0);
    bool answered = false;
    // Reading through a link gives "", yet answered is true: the store gave a definite answer
    // rather than failing to reach the file.
    EXPECT_EQ(files.read("LINK", &answered), "");
    EXPECT_TRUE(answered);
    // The write replaces the link with a regular 0600 file and leaves the link's target unchanged.
    EXPECT_TRUE(files.write("LINK", credential(3)));
    EXPECT_EQ(modeOf(entry("LINK")), 0600);
    EXPECT_EQ(stored("LINK"), credential(3));
    QFile target(settingsRoot().filePath("target"));
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), credential(2));

    ASSERT_EQ(::symlink("/nonexistent", QFile::encodeName(entry("DANGLING")).constData()), 0);
    // Removing a dangling link or a missing entry both report success, and the link itself is gone
    // afterwards.
    EXPECT_TRUE(files.remove("DANGLING"));
    EXPECT_TRUE(files.remove("MISSING"));
    EXPECT_FALSE(QFileInfo(entry("DANGLING")).isSymLink());
}

TEST_F(CredentialStore, FileStoreRefusesLinkedForeignAndMissingFolders)
{
    const QString real = settingsRoot().filePath("real-folder");
    QDir().mkpath(real);
    const QString linked = settingsRoot().filePath("linked-folder");
    ASSERT_EQ(::symlink(QFile::encodeName(real).constData(), QFile::encodeName(linked).constData()), 0);
    KyoPersonCredentialStore::FileBackend viaLink(linked);
    // A folder path that is itself a link is refused for writes, with the message below, and gives
    // "" for reads.
    std::string err = captured([&] { EXPECT_FALSE(viaLink.write("A", credential(1))); });
    EXPECT_EQ(err, "person credential: refusing a linked credential folder\n");
    EXPECT_EQ(viaLink.read("A"), "");

    KyoPersonCredentialStore::FileBackend deep(settingsRoot().filePath("x/y/z"));
    // Missing parent folders are created, and the last one gets mode 0700.
    EXPECT_TRUE(deep.write("A", credential(1)));
    EXPECT_EQ(modeOf(settingsRoot().filePath("x/y/z")), 0700);

    writeFile(settingsRoot().filePath("plain"), "keep", 0600);
    KyoPersonCredentialStore::FileBackend onAFile(settingsRoot().filePath("plain"));
    // A folder path that names a regular file makes the write fail.
    EXPECT_FALSE(onAFile.write("A", credential(1)));

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand the folder to another user";
    const QString foreign = settingsRoot().filePath("foreign");
    KyoPersonCredentialStore::FileBackend theirs(foreign);
    ASSERT_TRUE(theirs.write("A", credential(1)));
    // Once the folder belongs to another uid, reads give "" and writes fail, and the message names
    // the folder and that uid.
    ASSERT_EQ(::chown(QFile::encodeName(foreign).constData(), 65534, 65534), 0);
    err = captured([&] {
        EXPECT_EQ(theirs.read("A"), "");
        EXPECT_FALSE(theirs.write("A", credential(2)));
    });
    EXPECT_NE(err.find("person credential: refusing the credential folder " + foreign.toStdString()
                       + ", owned by uid 65534"), std::string::npos) << err;
}

TEST_F(CredentialStore, StaleEntriesGoBeforeADerivedIdIsStored)
{
    QTemporaryDir home;
    QDir().mkpath(home.filePath(".config/Kyo"));
    QSettings native(home.filePath(".config/Kyo/Kyo.conf"), QSettings::NativeFormat);
    // The credential entry and its revoke marker are planted under the id this machine and user id
    // will derive.
    const QString id = derivedInstallationId("abcdef0123456789", "1000");
    KyoPersonCredentialStore::FileBackend files(folder_);
    ASSERT_TRUE(files.write(id, credential(1)));
    ASSERT_TRUE(files.write(id + "-REVOKE-1", credential(2)));

    // The hook lambda captures nothing, so the home path reaches it through this static.
    static QString homePath;
    homePath = home.path();
    // The store instance is built and read once before the hook is installed, so the hook's calls
    // run against an existing store.
    KyoPersonCredentialStore::instance().currentCredential();
    installationIdHook.store([](const QString &newId, QSettings &settings) {
        // The hook may use the store freely: nothing holds its lock here.
        const bool dropped = KyoPersonCredentialStore::instance().dropStale(newId, settings, homePath);
        KyoPersonCredentialStore::instance().currentCredential();
        return dropped;
    });
    InstallationIdInputs inputs{"ABCDEF0123456789", "1000", false, false};
    // The id is made on another thread with a 20-second limit, so a lock held across the hook
    // fails the test instead of hanging it.
    auto made = std::async(std::launch::async, [&] { return installationId(native, "cli", inputs); });
    ASSERT_EQ(made.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(made.get(), id);
    installationIdHook.store(nullptr);
    EXPECT_FALSE(QFile::exists(entry(id)));
    EXPECT_FALSE(QFile::exists(entry(id + "-REVOKE-1")));

    // Not when an account is signed in, and not for settings outside ~/.config/NAME/.
    ASSERT_TRUE(files.write(id, credential(1)));
    native.setValue("person/id", "p-1");
    // dropStale refuses while a person is signed in, for an INI file instead of the native file,
    // and for a home other than the one holding the settings. Once all three hold, it drops the
    // entry.
    EXPECT_FALSE(KyoPersonCredentialStore::instance().dropStale(id, native, home.path()));
    native.remove("person/id");
    QSettings ini(home.filePath(".config/Kyo/Kyo.ini"), QSettings::IniFormat);
    EXPECT_FALSE(KyoPersonCredentialStore::instance().dropStale(id, ini, home.path()));
    EXPECT_FALSE(KyoPersonCredentialStore::instance().dropStale(id, native, home.filePath("elsewhere")));
    EXPECT_TRUE(QFile::exists(entry(id)));
    EXPECT_TRUE(KyoPersonCredentialStore::instance().dropStale(id, native, home.path()));
}

TEST(InstallationId, DerivedAndRandomIds)
{
    // Machine ids differing only in letter case and hyphens, with a padded user id, derive the
    // same id. A different user id derives a different one, and each derived id starts with the
    // prefix shown.
    EXPECT_EQ(derivedInstallationId(normalisedMachineId("ABCDEF0123456789"), "1000"),
              derivedInstallationId(normalisedMachineId("abcdef-0123-4567-89"), " 1000 "));
    EXPECT_NE(derivedInstallationId("abcdef0123456789", "1000"), derivedInstallationId("abcdef0123456789", "1001"));
    EXPECT_TRUE(derivedInstallationId("abcdef0123456789", "1000").startsWith("KYO-"));
    const struct {
        InstallationIdInputs inputs;
        const char *reason;
    } cases[] = {
        {{"abcdef0123456789", "1000", false, false}, ""},
        {{"abcdef0123456789", "1000", true, true}, "isolated_profile"},
        {{"abcdef0123456789", "1000", true, false}, "container"},
        {{"--::--", "1000", false, false}, "machine_id_missing"},
        {{"abcdef012345678", "1000", false, false}, "machine_id_too_short"},
        {{"0000000000000000", "1000", false, false}, "machine_id_degenerate"},
        {{"abcdef0123456789", " ", false, false}, "user_id_missing"},
    };
    // The second flag reports isolated_profile even when the first is also set, and the first flag
    // alone reports container. Machine ids that normalise to nothing, that have 15 characters, or
    // that are all zeros each give their own reason, as does a blank user id.
    for (const auto &c : cases)
        EXPECT_EQ(randomInstallationIdReason(c.inputs), QString::fromLatin1(c.reason)) << c.reason;

    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    settings.setValue("recommendations/deviceIdRandomReason", "container");
    // A static counter, because the captureless hook cannot capture a local.
    static int hookCalls = 0;
    installationIdHook.store([](const QString &, QSettings &) {
        ++hookCalls;
        return false;
    });
    settings.setValue("person/id", "p-1");
    const QString id = installationId(settings, "cli", {"abcdef0123456789", "1000", false, false});
    EXPECT_EQ(hookCalls, 0); // an account is signed in
    // Deriving an id records its source as derived and removes the stale random reason. The hook
    // is skipped because person/id is set.
    EXPECT_EQ(settings.value("recommendations/deviceIdSource").toString(), "derived");
    EXPECT_FALSE(settings.contains("recommendations/deviceIdRandomReason"));
    settings.setValue("recommendations/deviceId", " " + id + " ");
    // A stored id wins even over empty inputs, and it is read back trimmed.
    EXPECT_EQ(installationId(settings, "cli", {}), id);
    settings.clear();
    // With no machine id the result is random. Its reason is recorded, and the hook is not called.
    const QString random = installationId(settings, "cli", {"", "1000", false, false});
    EXPECT_EQ(hookCalls, 0); // random ids are not announced
    EXPECT_EQ(settings.value("recommendations/deviceIdRandomReason").toString(), "machine_id_missing");
    EXPECT_NE(random, id);
    installationIdHook.store(nullptr);
}

TEST(InstallationId, TheHookRunsWithoutTheLockFile)
{
    // The hook may wait on the keyring: other programs making the id must
    // not find the lock file beside the settings file taken meanwhile.
    QTemporaryDir dir;
    QSettings settings(dir.filePath("Kyo.ini"), QSettings::IniFormat);
    static QString lockFile;
    static int lockFree = -1;
    // The lock file the id maker takes sits beside the settings file, named with ".id-lock".
    lockFile = settings.fileName() + ".id-lock";
    installationIdHook.store([](const QString &, QSettings &) {
        QLockFile probe(lockFile);
        // tryLock(0) does not wait, so it succeeds only if no one holds the lock while the hook
        // runs.
        lockFree = probe.tryLock(0) ? 1 : 0;
        return false;
    });
    const QString id = installationId(settings, "cli", {"abcdef0123456789", "1000", false, false});
    installationIdHook.store(nullptr);
    EXPECT_EQ(lockFree, 1);
    // The id is still written to the settings file after the hook returns.
    EXPECT_EQ(QSettings(dir.filePath("Kyo.ini"), QSettings::IniFormat).value("recommendations/deviceId"), id);
}

namespace {

bool libsecretLoaded()
{
    // RTLD_NOLOAD only reports whether the library is already in the process; it never loads it.
    // The extra reference it takes is closed straight away.
    void *handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (handle)
        ::dlclose(handle);
    return handle != nullptr;
}

// A listening socket at PATH that records whether anything connected.
struct BusSocket {
    explicit BusSocket(const QString &path)
    {
        // Non-blocking, and never accepted from, so a pending connection stays readable for
        // connectedWithin.
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // sun_path was zeroed above, so a name shorter than the buffer stays NUL-terminated.
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        // bound is false if either bind or listen fails.
        bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0;
    }
    ~BusSocket() { ::close(fd); }
    bool connectedWithin(int ms)
    {
        pollfd wait{fd, POLLIN, 0};
        // On a listening socket, POLLIN signals a waiting connection. poll returns 1 only when
        // that happens within MS.
        return ::poll(&wait, 1, ms) == 1;
    }
    int fd = -1;
    bool bound = false;
};

} // namespace

TEST(SecretService, NeverUsedWithoutANamedSessionBus)
{
    // Without DBUS_SESSION_BUS_ADDRESS, GLib would fall back to
    // $XDG_RUNTIME_DIR/bus: a socket there shows any attempt to reach a bus.
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    BusSocket bus(runtime.filePath("bus"));
    ASSERT_TRUE(bus.bound);
    const KyoSecretService::Entry entry{"app.kyo.Test", "svc", "acc"};
    // The checks run twice: once with the variable unset and once with it set to an empty string.
    for (const char *address : {static_cast<const char *>(nullptr), ""}) {
        if (address)
            qputenv("DBUS_SESSION_BUS_ADDRESS", address);
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // answered starts true so the test can see read set it to false.
        bool answered = true;
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(KyoSecretService::isAvailable());
        EXPECT_EQ(KyoSecretService::read(entry, 3000, &answered), "");
        EXPECT_FALSE(KyoSecretService::write(entry, "label", "value", 3000));
        EXPECT_FALSE(KyoSecretService::remove(entry, 3000));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(answered);
        EXPECT_FALSE(libsecretLoaded()) << "libsecret was loaded without a named session bus";
        EXPECT_FALSE(bus.connectedWithin(200)) << "a bus was reached without being named";
    }
    // The probes see a use: with the bus named, libsecret loads and calls it.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(runtime.filePath("bus")));
    EXPECT_TRUE(KyoSecretService::isAvailable());
    EXPECT_TRUE(libsecretLoaded());
    ::testing::internal::CaptureStderr();
    // The fake bus never answers, so the short timeout keeps the read brief, and its stderr output
    // is thrown away.
    KyoSecretService::read(entry, 300);
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(bus.connectedWithin(5000));
    // Unset so later tests keep the secret service out of use.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
}

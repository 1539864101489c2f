#include "account/account_services.h"
#include "account/person_credential_store.h"
#include "frontend/api_base_url.h"
#include "frontend/sign_out.h"

#include "standin_process.h"

#include <QSettings>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kyo;

namespace {

// A credential store that holds a credential, or acts out a locked keyring.
class FakeStore : public KyoPersonCredentialStore {
public:
    // Returned by currentCredential, paired with 0.
    QByteArray credential;
    // Reported by isUnanswered; true acts out a keyring that has not answered yet.
    bool unanswered = false;
    // Returned by readAgain; 3 also makes "late-credential" appear and clears unanswered, while
    // any other value leaves the store as it is.
    int readAgainResult = 0;
    // Counts forgetCredential calls; the first test expects exactly one per sign-out.
    int forgotten = 0;
    // Returned by queueRevokeInSlot; setting it to 0 brings out the message that the credential
    // couldn't be kept for later.
    int queueSlot = 1;
    // Every credential handed to queueRevokeInSlot, in call order.
    QList<QByteArray> queued;

    std::pair<QByteArray, quint64> currentCredential() override { return {credential, 0}; }
    bool isUnanswered() override { return unanswered; }
    int readAgain() override
    {
        if (readAgainResult == 3) {
            credential = "late-credential";
            unanswered = false;
        }
        return readAgainResult;
    }
    int queueRevokeInSlot(const QByteArray &c) override
    {
        queued.append(c);
        return queueSlot;
    }
    bool forgetCredential() override
    {
        ++forgotten;
        return true;
    }
};

class SignOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Pointing INI user settings into dir_ keeps each default-constructed QSettings away from
        // the real user settings.
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.filePath("settings"));
        QSettings settings;
        settings.setValue("person/id", "p-1");
        settings.setValue("person/email", "a@example.org");
        // The device id is expected as the Bearer token and must survive sign-out.
        settings.setValue("recommendations/deviceId", "KYO-TEST-ID");
        settings.sync();
        // Reset to nullptr in TearDown so nothing keeps pointing at store_ once the fixture is
        // gone.
        KyoPersonCredentialStore::setInstance(&store_);
    }
    void TearDown() override
    {
        KyoPersonCredentialStore::setInstance(nullptr);
        qunsetenv("KYO_ACCESS_ENDPOINT");
    }

    // Runs runLogout with stderr captured, stores the captured text in err and returns the exit
    // status.
    int logout(std::string *err)
    {
        ::testing::internal::CaptureStderr();
        const int status = runLogout();
        *err = ::testing::internal::GetCapturedStderr();
        return status;
    }

    QTemporaryDir dir_;
    FakeStore store_;
};

} // namespace

TEST_F(SignOut, ReleasesTheCredentialAtTheAccount)
{
    // The one scripted answer is a 404 with an empty JSON body; sign-out must still succeed
    // locally.
    StandInProcess account({QJsonObject{{"status", 404}, {"body", "{}"}}});
    // The base ends in a slash, yet the expected target has a single slash before
    // person-credentials.
    qputenv("KYO_ACCESS_ENDPOINT", account.url("/access/v1/").toUtf8());
    store_.credential = "cred-bytes";
    std::string err;
    EXPECT_EQ(logout(&err), 0);
    EXPECT_EQ(err, "Kyo couldn't tell your Kyo account about this sign-out (HTTP 404). It is removed from this "
                   "machine anyway.\n");
    const auto requests = account.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].value("method").toString(), "DELETE");
    EXPECT_EQ(requests[0].value("target").toString(),
              "/access/v1/person-credentials/current?release_device_session=true&release_pin=true");
    EXPECT_EQ(StandInProcess::header(requests[0], "Authorization"), "Bearer KYO-TEST-ID");
    EXPECT_EQ(StandInProcess::header(requests[0], "X-Kyo-Person-Credential"), "cred-bytes");
    EXPECT_EQ(store_.forgotten, 1);
    QSettings settings;
    // Sign-out removes the person keys but keeps the device id.
    EXPECT_FALSE(settings.contains("person/id"));
    EXPECT_FALSE(settings.contains("person/email"));
    EXPECT_EQ(settings.value("recommendations/deviceId").toString(), "KYO-TEST-ID");
}

TEST_F(SignOut, UnreachableAccountAndLockedKeyring)
{
    // Nothing is expected to listen on port 1, so the connection fails.
    qputenv("KYO_ACCESS_ENDPOINT", "http://127.0.0.1:1/access/v1");
    store_.credential = "c";
    std::string err;
    EXPECT_EQ(logout(&err), 0);
    EXPECT_EQ(err, "Kyo couldn't reach your Kyo account to tell it about this sign-out. It is removed from this "
                   "machine anyway.\nKyo tells your Kyo account about it the next time you sign in here.\n");
    // The unsent credential goes once to queueRevokeInSlot for a later attempt.
    EXPECT_EQ(store_.queued, QList<QByteArray>{"c"});

    // Kept for this run only: no promise of a later retry.
    QSettings().setValue("person/id", "p-1");
    store_.queueSlot = 0;
    EXPECT_EQ(logout(&err), 0);
    EXPECT_EQ(err, "Kyo couldn't reach your Kyo account to tell it about this sign-out. It is removed from this "
                   "machine anyway.\nKyo couldn't keep it to tell your Kyo account later, so your Kyo account may "
                   "still list this machine.\n");

    QSettings().setValue("person/id", "p-1");
    // Empty credential, unanswered keyring, and readAgain returning 1: the locked-keyring message
    // is expected.
    store_.credential.clear();
    store_.unanswered = true;
    store_.readAgainResult = 1;
    EXPECT_EQ(logout(&err), 0);
    EXPECT_EQ(err, "This machine is signed out of Kyo. The keyring that keeps its Kyo sign-in is still locked, so "
                   "Kyo couldn't tell your Kyo account about this sign-out, and the sign-in stays in that keyring. "
                   "Kyo never asks to unlock it.\n");
}

TEST_F(SignOut, KeyringAnsweringOnTheSecondRead)
{
    StandInProcess account({QJsonObject{{"status", 204}}});
    qputenv("KYO_ACCESS_ENDPOINT", account.url("/access/v1").toUtf8());
    store_.unanswered = true;
    // With 3, the second read yields "late-credential", which must be the header value sent.
    store_.readAgainResult = 3;
    std::string err;
    EXPECT_EQ(logout(&err), 0);
    EXPECT_EQ(err, "");
    ASSERT_EQ(account.requests().size(), 1);
    EXPECT_EQ(StandInProcess::header(account.requests()[0], "X-Kyo-Person-Credential"), "late-credential");
}

TEST_F(SignOut, InstallationIdIsMadeOnceAndKept)
{
    // Static so the captureless lambda can write it without a capture.
    static QString hookedId;
    installationIdHook.store([](const QString &id, QSettings &) {
        hookedId = id;
        return false;
    });
    // Without a stored device id, currentInstallationId has to make one.
    QSettings().remove("recommendations/deviceId");
    const QString id = currentInstallationId();
    // Expected form: "KYO-" then uppercase hex in groups of 8, 4, 4, 4 and 12.
    EXPECT_TRUE(QRegularExpression("^KYO-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .match(id)
                    .hasMatch())
        << id.toStdString();
    if (!hookedId.isEmpty()) { // only a derived id is announced
        EXPECT_EQ(hookedId, id);
    }
    // The new id is stored, and a second call returns it unchanged.
    EXPECT_EQ(QSettings().value("recommendations/deviceId").toString(), id);
    EXPECT_EQ(currentInstallationId(), id);
    // Clears the hook so later code in this process doesn't call it.
    installationIdHook.store(nullptr);
}

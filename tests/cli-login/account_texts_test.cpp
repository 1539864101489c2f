// The sign-in's pure pieces: address check, challenge id, request bodies,
// times, credential policy, reply readers and error texts.
#include "account/access_endpoint.h"
#include "account/account_choice.h"
#include "account/account_errors.h"
#include "account/account_replies.h"
#include "account/sign_in.h"
#include "account/sign_in_bodies.h"
#include "frontend/api_request.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

using namespace kyo;

namespace {

// Parses TEXT as JSON and hands back its top-level object as a QVariantMap; text that does not
// parse, or whose top level is not an object, gives an empty map.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(text).object().toVariantMap();
}

// 48 bytes: the five-byte "kyp1." prefix and 43 letters. The reply readers reject a token even one
// byte longer or shorter, so this exact length is what a valid credential looks like.
const QByteArray token = "kyp1.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";

} // namespace

// The address check trims surrounding spaces and needs exactly one "@". The local part may not
// start or end with a dot, may not hold two dots in a row, and may not hold a space or semicolon.
// The domain needs at least one dot, no trailing dot, no leading hyphen and no underscore. Its
// last label may not contain a digit. Non-ASCII letters pass in both halves.
TEST(SignInTexts, EmailAddressCheck)
{
    // Domain labels may be at most 63 characters long, so these two sit on either side of that
    // limit.
    const QString label63(63, QLatin1Char('a'));
    const QString label64(64, QLatin1Char('a'));
    const struct {
        QString text;
        bool ok;
    } cases[] = {
        {"a@example.org", true},
        {" a@example.org ", true},
        {"a@b@example.org", false},
        {"@example.org", false},
        {"a@", false},
        {".a@example.org", false},
        {"a.@example.org", false},
        {"a..b@example.org", false},
        {"a b@example.org", false},
        {"a;b@example.org", false},
        {"a@example", false},
        {"a@example.org.", false},
        {"a@-example.org", false},
        {"a@exa_mple.org", false},
        {"a@" + label64 + ".org", false},
        {"a@" + label63 + ".org", true},
        {"a@example.o1", false},
        {QString::fromUtf8("j\u00f6rg@example.org"), true},
        {QString::fromUtf8("a@") + label63 + QString::fromUtf8("\u00e9.org"), true},
        {QString::fromUtf8("a@example.\u00e9"), true},
        {QString(242, QLatin1Char('a')) + "@example.org", true},  // 254 bytes
        {QString(243, QLatin1Char('a')) + "@example.org", false}, // 255 bytes
        {"", false},
    };
    // The streamed text names the failing address in the test output.
    for (const auto &c : cases)
        EXPECT_EQ(looksLikeEmailAddress(c.text), c.ok) << c.text.toStdString();
}

// The challenge id is trimmed and kept only if it is a string of at most 128 characters with no
// inner space. A number, 129 characters or "a b" all give an empty string. Non-ASCII text is kept
// as is.
TEST(SignInTexts, ChallengeId)
{
    EXPECT_EQ(challengeIdFromReply(QJsonObject{{"challenge_id", " c-1 "}}), "c-1");
    EXPECT_EQ(challengeIdFromReply(QJsonObject{{"challenge_id", QString(128, 'x')}}), QString(128, 'x'));
    EXPECT_EQ(challengeIdFromReply(QJsonObject{{"challenge_id", QString(129, 'x')}}), "");
    EXPECT_EQ(challengeIdFromReply(QJsonObject{{"challenge_id", "a b"}}), "");
    EXPECT_EQ(challengeIdFromReply(QJsonObject{{"challenge_id", 5}}), "");
    EXPECT_EQ(challengeIdFromReply(QJsonObject{{"challenge_id", QString::fromUtf8("\u00e9t\u00e9")}}),
              QString::fromUtf8("\u00e9t\u00e9"));
}

TEST(SignInTexts, RequestBodies)
{
    // The challenge id starts empty here, so the verification body below is built without one; the
    // installation id is given in lower case with spaces to show it is trimmed and upper-cased.
    SignInRequest request{" a@example.org ", " kyo-abc ", "", " 12 ", QString(70, 'v')};
    // The challenge body trims the email address, upper-cases the trimmed installation id, always
    // asks for a person credential and names the platform. The expected keys appear in
    // alphabetical order.
    EXPECT_EQ(compactJson(challengeRequestBody(request)),
              R"({"email_address":"a@example.org","installation_id":"KYO-ABC","issue_person_credential":true,"platform":"linux"})");
    const QVariantMap check = verificationRequestBody(request);
    EXPECT_FALSE(check.contains("challenge_id"));
    // The app version is cut to its first 64 characters, so the 70 "v" given become 64.
    EXPECT_EQ(check.value("app_version").toString(), QString(64, 'v'));
    // The code is trimmed before it is sent.
    EXPECT_EQ(check.value("code").toString(), "12");
    request.challengeId = QString::fromUtf8("c\u00e9");
    EXPECT_EQ(verificationRequestBody(request).value("challenge_id").toString(), QString::fromUtf8("c\u00e9"));
    // The selection body trims and upper-cases the installation id, as the request bodies do.
    EXPECT_EQ(accountSelectionBody(" tok", "c-1", " kyo-x ").value("installation_id").toString(), "KYO-X");
    // The selection token is passed on untouched, leading space included.
    EXPECT_EQ(accountSelectionBody(" tok", "c-1", "x").value("selection_token").toString(), " tok");
}

// isoDateTimeMsecs gives milliseconds since the epoch in UTC, or 0 for text it refuses.
TEST(SignInTexts, IsoDateTimes)
{
    const qint64 base = 1893553445000; // 2030-01-02T03:04:05Z
    const struct {
        const char *text;
        qint64 ms;
    } cases[] = {
        {"2030-01-02T03:04:05Z", base},
        {"2030-01-02 03:04:05.5+01:00", base - 3600000 + 500},
        {"2030-01-02T03:04:05-0130", base + 5400000},
        {"2030-01-02T03:04:05.123456", base + 123},
        {"2030-01-02T03:04", 0},
        {"2030-1-2T03:04:05Z", 0},
        {"2030-01-02T03:04:05.1234567890Z", 0},
        {"2030-13-02T03:04:05Z", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isoDateTimeMsecs(QString::fromLatin1(c.text)), c.ms) << c.text;
    // The account display name is kept untrimmed, a missing masked owner email becomes "", and an
    // expiry that does not parse becomes 0.
    EXPECT_EQ(joinRequestAccountRecord(json(R"({"account_display_name":" A ","expires_at":"x"})")),
              (QVariantMap{{"accountDisplayName", " A "}, {"ownerEmailMasked", ""}, {"expiresAtMs", qint64(0)}}));
}

// The policy maps a method and path to a kind number, with 0 meaning no match. The method is
// matched case-sensitively. For person-credentials paths, doubled slashes, a trailing slash, a
// missing leading slash and a query string are all tolerated. The pairing-claims path is accepted
// only with a single leading slash. Each kind is compared only as a number.
TEST(SignInTexts, CredentialPolicy)
{
    const struct {
        const char *method;
        const char *path;
        int kind;
    } cases[] = {
        {"DELETE", "/person-credentials/current", 2},
        {"DELETE", "/person-credentials/current/", 2},
        {"DELETE", "/person-credentials/current?release_device_session=true&release_pin=true", 2},
        {"DELETE", "//person-credentials//current", 2},
        {"DELETE", "person-credentials/current", 2},
        {"GET", "/person-credentials/current", 0},
        {"delete", "/person-credentials/current", 0},
        {"DELETE", "/person-credentials/by-installation/ABC", 4},
        {"DELETE", "/person-credentials", 0},
        {"POST", "/tv-pairing-claims/", 7},
        {"POST", "//tv-pairing-claims", 0},
        {"POST", "tv-pairing-claims", 0},
        {"GET", "/tv-pairing-claims", 0},
        {"DELETE", "", 0},
        {"DELETE", "/", 0},
        {"DELETE", "///", 0},
        {"PATCH", "/device-sessions/peer-check", 1},
        {"PUT", "/device-sessions/peer-check", 0},
        {"DELETE", "/device-sessions/by-installation/stream-seats", 5},
        {"POST", "/device-sessions/x/stream-seats", 3},
        {"GET", "/lanterna-libraries", 1},
        {"POST", "/lanterna-libraries", 4},
        {"DELETE", "/lanterna-libraries/7", 4},
        {"GET", "/lanterna-libraries/7", 0},
        {"DELETE", "/device-pins/1", 6},
        {"POST", "/email-change-requests", 5},
        {"POST", "/intercom/messenger-jwts", 6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(accessCredentialPolicy(QString::fromLatin1(c.path), QString::fromLatin1(c.method)), c.kind)
            << c.method << " " << c.path;
}

// The endpoint variable is trimmed and loses its trailing slashes; a blank value falls back to the
// built-in default.
TEST(SignInTexts, AccessEndpoint)
{
    qputenv("KYO_ACCESS_ENDPOINT", "  http://127.0.0.1:9/access/v1/// ");
    EXPECT_EQ(accessEndpointUrl(), "http://127.0.0.1:9/access/v1");
    qputenv("KYO_ACCESS_ENDPOINT", "   ");
    EXPECT_EQ(accessEndpointUrl(), "https://account.kyo.app/access/v1");
    // The variable is unset so the endpoint choice does not leak into later tests.
    qunsetenv("KYO_ACCESS_ENDPOINT");
    // Any https URL passes. Plain http passes only for loopback hosts: 127.x.x.x, [::1], or
    // localhost in any letter case.
    for (const char *ok : {"https://account.kyo.app/access/v1", "http://127.0.0.1:9/a", "http://127.8.0.1/a",
                           "http://[::1]:9/a", "http://LocalHost:9/a"})
        EXPECT_EQ(accessEndpointProblem(QString::fromLatin1(ok)), "") << ok;
    // Plain http to any other host, other schemes and text without a scheme each get a non-empty
    // problem text.
    for (const char *refused : {"http://account.kyo.app/access/v1", "http://128.0.0.1/a", "ftp://127.0.0.1/a",
                                "account.kyo.app/access/v1"})
        EXPECT_NE(accessEndpointProblem(QString::fromLatin1(refused)), "") << refused;
}

// A revocation counts as settled on a 2xx reply whose body is empty, blank or JSON, and on 401 and
// 404. A 2xx reply with a non-JSON body is not settled, and neither are 408, 429, 5xx or status 0
// (no reply).
TEST(SignInTexts, RevocationAnswers)
{
    const struct {
        int status;
        const char *body;
        bool settled;
    } cases[] = {{204, "", true},     {200, "{}", true},   {200, " \n", true}, {200, "<html>", false},
                 {401, "", true},     {404, "{}", true},   {408, "", false},   {429, "", false},
                 {503, "{}", false},  {0, "", false}};
    for (const auto &c : cases) {
        ApiResponse response;
        response.status = c.status;
        response.body = c.body;
        EXPECT_EQ(revocationSettled(response), c.settled) << c.status << " " << c.body;
    }
}

// issuedPersonCredential needs a non-blank person_id and a token of the exact credential form,
// read from the top-level person_credential object. signedInEmailAddress trims the address it
// picks.
TEST(SignInTexts, ReplyReaders)
{
    const QVariantMap good = json(R"({"person":{"person_id":"p","email_address":" a@x.org "},
        "person_credential":{"token":"kyp1.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq"}})");
    EXPECT_EQ(issuedPersonCredential(good), token);
    EXPECT_EQ(signedInEmailAddress(good), "a@x.org");
    QVariantMap blankPerson = good;
    blankPerson["person"] = json(R"({"person_id":" ","email_address":"a@x.org"})");
    EXPECT_EQ(issuedPersonCredential(blankPerson), "");
    QVariantMap longer = good;
    longer["person_credential"] = QVariantMap{{"token", QString::fromLatin1(token) + "\n"}};
    // A trailing newline is refused rather than trimmed away.
    EXPECT_EQ(issuedPersonCredential(longer), "");
    longer["person_credential"] = QVariantMap{{"token", QString::fromLatin1(token.left(47))}};
    EXPECT_EQ(issuedPersonCredential(longer), "");
    // A token nested inside "person" is not looked for, so this reply yields nothing.
    EXPECT_EQ(issuedPersonCredential(json(R"({"person":{"person_id":"p","email_address":"a@x.org",
        "person_credential":{"token":"kyp1.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq"}}})")), "");
    // Only the exact role "member" selects member_email_address; "Member" falls back to
    // email_address.
    EXPECT_EQ(signedInEmailAddress(json(R"({"account_role":"member","member_email_address":"m@x.org",
        "email_address":"r@x.org"})")), "m@x.org");
    EXPECT_EQ(signedInEmailAddress(json(R"({"account_role":"Member","member_email_address":"m@x.org",
        "email_address":"r@x.org"})")), "r@x.org");
    EXPECT_TRUE(accountChoiceRequired(json(R"({"account_choice_required":true})")));
    EXPECT_FALSE(accountChoiceRequired(json("{}")));
    // Memberships are kept only when account_id is a non-empty string. Within a kept entry,
    // unknown keys such as "x" are dropped while an owner_review of null stays.
    EXPECT_EQ(accountMembershipsJson(json(R"({"m":[{"account_id":"a","x":1,"owner_review":null},
        {"account_id":""},{"account_id":5}]})").value("m").toList()),
              R"([{"account_id":"a","owner_review":null}])");
    EXPECT_EQ(accountMembershipsJson({}), "[]");
}

TEST(SignInTexts, StoreSignedInPerson)
{
    // The settings live in a throwaway INI file, so nothing touches real user settings.
    QTemporaryDir dir;
    QSettings settings(dir.filePath("s.ini"), QSettings::IniFormat);
    settings.setValue("person/credentialId", "kpc_old");
    settings.setValue("person/memberships", QByteArray("[1]"));
    // A reply with only a person id is refused, and nothing is written.
    EXPECT_FALSE(storeSignedInPerson(settings, json(R"({"person":{"person_id":"p"}})")));
    EXPECT_FALSE(settings.contains("person/id"));
    // The stored person id is trimmed, and the role is written as an empty string even though the
    // reply has none.
    EXPECT_TRUE(storeSignedInPerson(settings, json(R"({"person":{"person_id":" p ","email_address":"a@x.org"},
        "person_credential":{"credential_id":"xyz_1"}})")));
    EXPECT_EQ(settings.value("person/id").toString(), "p");
    EXPECT_TRUE(settings.contains("person/role"));
    EXPECT_EQ(settings.value("person/role").toString(), "");
    // A reply whose credential_id is "xyz_1" leaves the earlier "kpc_old" in place, and
    // memberships stay untouched while the reply has no account_memberships key.
    EXPECT_EQ(settings.value("person/credentialId").toString(), "kpc_old");
    EXPECT_EQ(settings.value("person/memberships").toByteArray(), "[1]");
    EXPECT_TRUE(storeSignedInPerson(settings, json(R"({"person":{"person_id":"p","email_address":"a@x.org"},
        "person_credential":{"credential_id":"kpc_2"},"account_memberships":[]})")));
    // Here credential_id "kpc_2" does replace the stored one, and an empty account_memberships
    // list overwrites "[1]" with "[]".
    EXPECT_EQ(settings.value("person/credentialId").toString(), "kpc_2");
    EXPECT_EQ(settings.value("person/memberships").toByteArray(), "[]");
}

TEST(SignInTexts, RetryAfter)
{
    const QVariantMap detail{{"retry_after", 30}};
    // A positive integer in the header wins over the detail value. Zero, a negative number, an
    // HTTP date, or a number too big for the header (99999999999) falls back to the detail's 30.
    EXPECT_EQ(retryAfterSeconds("120", detail), 120);
    EXPECT_EQ(retryAfterSeconds("0", detail), 30);
    EXPECT_EQ(retryAfterSeconds("-5", detail), 30);
    EXPECT_EQ(retryAfterSeconds("Wed, 21 Oct 2015 07:28:00 GMT", detail), 30);
    EXPECT_EQ(retryAfterSeconds("99999999999", detail), 30);
    // A negative detail value, or none at all, means no wait.
    EXPECT_EQ(retryAfterSeconds("", {{"retry_after", -3}}), 0);
    EXPECT_EQ(retryAfterSeconds("", {}), 0);
    // only numbers count; one past any integer is no wait, a large one is capped
    EXPECT_EQ(retryAfterSeconds("", {{"retry_after", "30"}}), 0);
    EXPECT_EQ(retryAfterSeconds("", {{"retry_after", true}}), 0);
    EXPECT_EQ(retryAfterSeconds("", {{"retry_after", 1e300}}), 0);
    // 1e12 seconds is capped to the largest qint32 rather than refused.
    EXPECT_EQ(retryAfterSeconds("", {{"retry_after", 1e12}}), std::numeric_limits<qint32>::max());
}

// Each case builds a response from its status, body and Retry-After header, then expects the shown
// text; "Fallback" is the caller's text for when nothing better can be read.
TEST(SignInTexts, ErrorTexts)
{
    const QString limited = QString::fromUtf8("Too many codes were asked for in a short time. Try again in %1.");
    const struct {
        int status;
        const char *body;
        const char *retryAfter;
        QString text;
    } cases[] = {
        {429, R"({"detail":{"error_code":"OTP_EMAIL_RATE_LIMITED","retry_after":90}})", "", limited.arg("1:30")},
        {429, R"({"detail":{"error_code":"OTP_EMAIL_RATE_LIMITED","retry_after":90}})", "3725",
         limited.arg("1:02:05")},
        {429, R"({"detail":{"error_code":"OTP_EMAIL_RATE_LIMITED"}})", "",
         "Too many codes were asked for in a short time. Try again in a few minutes."},
        {429, R"({"detail":{"error_code":"OTP_DEVICE_RATE_LIMITED","retry_after":45}})", "",
         QString::fromUtf8("You\u2019ve asked for several codes in a short time. Try again in 0:45.")},
        {429, R"({"detail":{"error_code":"OTP_NETWORK_RATE_LIMITED","retry_after":3599}})", "", limited.arg("59:59")},
        {429, R"({"detail":{"error_code":"OTP_NETWORK_RATE_LIMITED","retry_after":3600}})", "", limited.arg("1:00:00")},
        {404, R"({"detail":{"message":"Not Found"}})", "", "Fallback (HTTP 404)"},
        {404, R"({"detail":{"message":"not found"}})", "", "Fallback (HTTP 404)"},
        {400, R"({"detail":{"message":"Not Found"}})", "", "Not Found"},
        {400, R"({"detail":{"error_code":"SOMETHING_NEW","message":""}})", "", "SOMETHING_NEW"},
        {403, R"({"detail":{"error_code":"account_suspended"}})", "",
         "This Kyo account is suspended. Please contact support."},
        {429, R"({"detail":{"error_code":"otp_email_rate_limited"}})", "", "otp_email_rate_limited"},
        {422, R"({"detail":[{"loc":["body","email_address"]}]})", "", "Check the email address and try again."},
        {422, R"({"detail":[{"loc":["body","code"]}]})", "", "Fallback"},
        {400, R"({"error":{"message":"Nope"}})", "", "Nope"},
        {400, R"({"message":"Red\u001b[31m text"})", "", "Red[31m text"},
        {400, R"({"error":"x","message":"Top"})", "", "Top"},
        {502, "<html>Bad gateway</html>", "", "Fallback (HTTP 502)"},
        {0, "", "", QString::fromUtf8("Kyo couldn\u2019t reach your Kyo account. Check your connection and try again.")},
    };
    for (const auto &c : cases) {
        ApiResponse response;
        response.status = c.status;
        response.body = c.body;
        response.retryAfter = c.retryAfter;
        EXPECT_EQ(accountServiceErrorText(response, "Fallback"), c.text) << c.body;
    }
}

// The label depends on "kind": "own" with an account id, "own" without one, or an invitation.
// "Own" with a capital is not treated as "own" and gets the named-account label instead. A "%2" in
// the display name comes out literally, so names are not fed through a second substitution.
TEST(SignInTexts, ChoiceLabels)
{
    EXPECT_EQ(accountChoiceLabel(json(R"({"kind":"own","account_id":"a"})")), "My own Kyo account");
    EXPECT_EQ(accountChoiceLabel(json(R"({"kind":"own"})")), "Create my own free account");
    EXPECT_EQ(accountChoiceLabel(json(R"({"kind":"Own","account_display_name":"%2","account_owner_email_masked":"b"})")),
              "%2's account (b)");
    EXPECT_EQ(accountChoiceLabel(json(R"({"kind":"invitation","account_display_name":"A","account_owner_email_masked":"b"})")),
              "Join A's account (b). You were invited.");
}

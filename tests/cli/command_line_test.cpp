/*
 * Checks the frontend's command-line helpers by feeding literal inputs and comparing literal
 * outputs, so each expectation also records an edge case. The helpers covered are option lookup,
 * positional filtering, reordering of leading connection options, track choices, JSON integers,
 * percent-encoding, text cleaning and shortening, reply formatting, base URLs and the profile
 * folder layout. The last two profile tests change process-wide state: environment variables, the
 * current folder and a profile folder that is fixed at first use. They unset what they set and
 * depend on running alone in a process.
 */
#include "frontend/api_base_url.h"
#include "frontend/command_line.h"
#include "frontend/entry.h"
#include "frontend/profile_folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace kyo;

namespace {
// Splits on single spaces and drops empty pieces, so no test word can itself contain a space.
QStringList words(const char *text)
{
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}
} // namespace

TEST(CommandLine, OptionValueAndPositionals)
{
    // A trailing option with no value gives an empty string. The next word is taken even if it
    // looks like an option, names match case-sensitively, and the first occurrence wins.
    EXPECT_EQ(optionValue(words("status --url"), "--url"), QString());
    EXPECT_EQ(optionValue(words("x --port --json"), "--port"), "--json");
    EXPECT_EQ(optionValue(words("x --URL a"), "--url"), QString());
    EXPECT_EQ(optionValue(words("x --url a --url b"), "--url"), "a");
    // With no list given, "--limit" is dropped but its value 5 stays. Naming it as value-taking
    // drops both words.
    EXPECT_EQ(positionalArguments(words("browse --limit 5 Movies")), words("browse 5 Movies"));
    EXPECT_EQ(positionalArguments(words("browse --limit 5 Movies"), {"--limit"}), words("browse Movies"));
    // "--url=VALUE" is dropped as one word, and "-5" counts as positional. "--output" drops its
    // following "f" even though no list is passed.
    EXPECT_EQ(positionalArguments(words("x --url=VALUE y -5 --output f z")), words("x y -5 z"));
}

TEST(CommandLine, MoveLeadingConnectionOptions)
{
    // Options before the first other word move to the end in their order. A value-less "--url"
    // stays in front as the first word, and options after the command are left in place.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"--url VALUE --json status", "status --url VALUE --json"},
        {"--port 8080 api status", "api status --port 8080"},
        {"--json --port 1 --url x jobs --json", "jobs --json --json --port 1 --url x"},
        {"--url", "--url"},
        {"--json --url", "--url --json"},
        {"status --url x", "status --url x"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(moveLeadingConnectionOptions(words(c.in)), words(c.out)) << c.in;
}

TEST(CommandLine, TrackChoice)
{
    // A keyword is trimmed and lowercased, so "  Default " becomes "default". Digits become a JSON
    // integer rather than a string.
    QJsonValue value;
    EXPECT_TRUE(trackChoiceValue("  Default ", false, value));
    EXPECT_EQ(value, QJsonValue("default"));
    EXPECT_TRUE(trackChoiceValue("ASK", false, value));
    EXPECT_EQ(value, QJsonValue("ask"));
    EXPECT_TRUE(trackChoiceValue("none", true, value));
    EXPECT_EQ(value, QJsonValue("none"));
    EXPECT_TRUE(trackChoiceValue("7", false, value));
    EXPECT_EQ(value, QJsonValue(7));
    value = QJsonValue("unchanged");
    for (const char *bad : {"none", "-1", "1.5", "4294967296", "", "x"})
        EXPECT_FALSE(trackChoiceValue(bad, false, value)) << bad;
    EXPECT_EQ(value, QJsonValue("unchanged"));
}

TEST(CommandLine, JsonNumber)
{
    const QJsonObject object = QJsonDocument::fromJson(
        R"({"s":"5","f":7.9,"n":-7.9,"big":1e300,"i":9007199254740993,"max":9223372036854775807,
            "over":9223372036854775808,"neg":-9223372036854775808,"b":true})").object();
    // Strings, booleans, missing keys and numbers outside the signed 64-bit range (1e300, 2^63)
    // all give 0, and fractions truncate toward zero.
    EXPECT_EQ(jsonNumber(object, "s"), 0);
    EXPECT_EQ(jsonNumber(object, "f"), 7);
    EXPECT_EQ(jsonNumber(object, "n"), -7);
    EXPECT_EQ(jsonNumber(object, "big"), 0);
    // 2^53+1 has no exact double, so this checks that the integer is read without passing through
    // a double.
    EXPECT_EQ(jsonNumber(object, "i"), 9007199254740993LL);
    EXPECT_EQ(jsonNumber(object, "max"), 9223372036854775807LL);
    EXPECT_EQ(jsonNumber(object, "over"), 0);
    // The minimum is written as -max-1 because the literal 9223372036854775808 does not fit in
    // long long.
    EXPECT_EQ(jsonNumber(object, "neg"), (-9223372036854775807LL - 1));
    EXPECT_EQ(jsonNumber(object, "b"), 0);
    EXPECT_EQ(jsonNumber(object, "missing"), 0);
}

TEST(CommandLine, PercentEncoded)
{
    // Space, slash, question mark, '#' and '%' are escaped. Unreserved "-._~" stay as they are,
    // and é is encoded as its two UTF-8 bytes.
    EXPECT_EQ(percentEncoded("a b/c?d"), "a%20b%2Fc%3Fd");
    EXPECT_EQ(percentEncoded(QString::fromUtf8("é-._~")), "%C3%A9-._~");
    EXPECT_EQ(percentEncoded("job#1%"), "job%231%25");
}

TEST(CommandLine, CleanTexts)
{
    // Display cleaning removes zero-width, newline, tab, ESC, U+0085 and bidi-override characters
    // and trims the ends. It keeps the printable rest "[31m" of an escape sequence.
    EXPECT_EQ(cleanDisplayText(QString::fromUtf8("Na\u200Bme\n")), "Name");
    EXPECT_EQ(cleanDisplayText(QString::fromUtf8(" a\tb\x1b[31m\u0085\u202Ec ")), "ab[31mc");
    // Terminal cleaning keeps tab, newline and the zero-width space. It drops CR, ESC, the
    // single-character CSI U+009B and the bidi controls U+202E and U+2066.
    EXPECT_EQ(cleanTerminalText(QString::fromUtf8("a\tb\nc\r\x1b[2J\u009B\u202Ed\u2066e\u200Bf")),
              QString::fromUtf8("a\tb\nc[2Jde\u200Bf"));
    EXPECT_EQ(escapeJsonForTerminal(QString::fromUtf8("{\"a\": \"x\u009By\u200Bz\u00E9\"}").toUtf8()),
              QByteArray("{\"a\": \"x\\u009by\\u200bz\xC3\xA9\"}"));
}

TEST(CommandLine, ShortenedForDisplay)
{
    EXPECT_EQ(shortenedForDisplay("short", 300), "short");
    const QString text = QString(500, 'a') + QString(500, 'b');
    // At limit 300, 200 leading units, one ellipsis and 99 trailing units make exactly 300.
    const QString cut = shortenedForDisplay(text, 300);
    EXPECT_EQ(cut, QString(200, 'a') + QChar(0x2026) + QString(99, 'b'));
    // A character outside the BMP is kept whole or left out whole.
    QString astral;
    // Each emoji is a surrogate pair, so 400 of them are 800 UTF-16 units. Limits 300 to 303 put
    // the cut on both odd and even offsets.
    for (int i = 0; i < 400; ++i)
        astral += QString::fromUcs4(U"\U0001F600", 1);
    for (const int limit : {300, 301, 302, 303}) {
        const QString piece = shortenedForDisplay(astral, limit);
        // isValidUtf16 fails if a surrogate pair was split at the cut or around the ellipsis.
        EXPECT_TRUE(piece.isValidUtf16()) << limit;
        EXPECT_LE(piece.size(), limit) << limit;
    }
}

TEST(CommandLine, ReplyText)
{
    EXPECT_EQ(replyText(""), "\n");
    EXPECT_EQ(replyText("plain\n"), "plain\n");
    EXPECT_EQ(replyText("plain"), "plain\n");
    EXPECT_EQ(replyText("[1,2]"), "[\n    1,\n    2\n]\n");
    EXPECT_EQ(replyText("{\"a\":{\"b\":\"\\u001b[31m\"}}"),
              "{\n    \"a\": {\n        \"b\": \"\\u001b[31m\"\n    }\n}\n");
    // Only a top-level JSON object counts. Arrays and plain text give an empty object.
    EXPECT_TRUE(replyObject(QByteArray("[1]")).isEmpty());
    EXPECT_TRUE(replyObject(QByteArray("text")).isEmpty());
    EXPECT_EQ(replyObject(QByteArray("{\"a\":1}")).value("a").toInt(), 1);
}

TEST(BaseUrl, NormalisationAndRoot)
{
    // Surrounding blanks and trailing slashes go. "/v1" is appended unless the path already ends
    // in lowercase "v" plus digits, so "/V1" gains another segment, and a scheme is not added
    // here.
    const struct {
        const char *in, *out;
    } cases[] = {
        {"http://127.0.0.1:9000/v1/", "http://127.0.0.1:9000/v1"},
        {"http://127.0.0.1:9000/api", "http://127.0.0.1:9000/api/v1"},
        {"http://127.0.0.1:9000/V1", "http://127.0.0.1:9000/V1/v1"},
        {" http://h/v4// ", "http://h/v4"},
        {"127.0.0.1:9000", "127.0.0.1:9000/v1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalisedBaseUrl(c.in), c.out) << c.in;
    EXPECT_EQ(serverRootUrl("127.0.0.1:8787/v1/"), "http://127.0.0.1:8787");
    EXPECT_EQ(serverRootUrl("https://h/x/v4"), "https://h/x");
    EXPECT_EQ(serverRootUrl("http://h/v1/v1"), "http://h/v1");
    EXPECT_EQ(serverRootUrl(""), "");
}

TEST(Profile, LocationsUnderProfile)
{
    // The integer selects a kind of location. Some kinds share "config", others get a "Kyo/Kyo"
    // suffix, and an unmapped value such as 40 lands in "other/40".
    EXPECT_EQ(locationUnderProfile("/p", 13), "/p/config");
    EXPECT_EQ(locationUnderProfile("/p", 16), "/p/config");
    EXPECT_EQ(locationUnderProfile("/p", 18), "/p/config/Kyo/Kyo");
    EXPECT_EQ(locationUnderProfile("/p", 17), "/p/data/Kyo/Kyo");
    EXPECT_EQ(locationUnderProfile("/p", 7), "/p/temp");
    EXPECT_EQ(locationUnderProfile("/p", 14), "/p/home/Downloads");
    EXPECT_EQ(locationUnderProfile("/p", 21), "/p/state/Kyo/Kyo");
    EXPECT_EQ(locationUnderProfile("/p", 40), "/p/other/40");
}

TEST(Profile, FoldersOfAnIsolatedProfile)
{
    // The profile folder is settled at its first use in a process; ctest runs
    // every test in a process of its own.
    qputenv("KYO_ISOLATED_PROFILE_DIR", "  /tmp/kyo-x/./p/sub/../ ");
    // Blanks are trimmed, "." and ".." are resolved and the trailing slash is dropped.
    EXPECT_EQ(isolatedProfileFolder(), "/tmp/kyo-x/p");
    qputenv("KYO_ISOLATED_PROFILE_DIR", "/elsewhere");
    // The first answer is kept, so changing the variable afterwards has no effect.
    EXPECT_EQ(isolatedProfileFolder(), "/tmp/kyo-x/p");
    EXPECT_EQ(profileLocation(QStandardPaths::AppConfigLocation), "/tmp/kyo-x/p/config/Kyo/Kyo");
    EXPECT_EQ(storedApiKeyPath(), "/tmp/kyo-x/p/config/Kyo/Kyo/cli-token");
    EXPECT_EQ(supportFolderPath(), "/tmp/kyo-x/p/data/Kyo/Kyo/support");
    qputenv("KYO_API_KEY", "env-key");
    // Under an isolated profile, KYO_API_KEY is ignored.
    EXPECT_TRUE(environmentApiKey().isEmpty());
    qunsetenv("KYO_API_KEY");
    qunsetenv("KYO_ISOLATED_PROFILE_DIR");
}

TEST(Profile, StartUpPointsSettingsAndTemporaryFilesIntoTheProfile)
{
    // Like the test above, this relies on a process of its own.
    QTemporaryDir dir;
    // The canonical path is used because the temporary folder may sit behind a symlink, and the
    // paths compared below must match exactly.
    const QString root = QDir(dir.path()).canonicalPath();
    const QString saved = QDir::currentPath();
    // A relative profile variable is resolved against the current folder, so the current folder is
    // switched here and restored right after preparation.
    QDir::setCurrent(root);
    qputenv("KYO_ISOLATED_PROFILE_DIR", " rel/./prof/ ");
    QString message;
    EXPECT_TRUE(prepareProfileFolders(&message));
    QDir::setCurrent(saved);
    EXPECT_TRUE(message.isEmpty());
    const QString profile = root + "/rel/prof";
    // The variable now names the absolute folder, so a child started from
    // another folder finds the same profile.
    EXPECT_EQ(qEnvironmentVariable("KYO_ISOLATED_PROFILE_DIR"), profile);
    // All three temporary-folder variables point into the profile.
    for (const char *name : {"TMP", "TEMP", "TMPDIR"})
        EXPECT_EQ(qEnvironmentVariable(name), profile + "/temp") << name;
    EXPECT_EQ(qEnvironmentVariable("QML_DISK_CACHE_PATH"), profile + "/cache/qmlcache");
    EXPECT_EQ(qEnvironmentVariable("QSG_RHI_DISABLE_DISK_CACHE"), "1");
    EXPECT_FALSE(QFileInfo::exists(profile + "/cache"));
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_DisableShaderDiskCache));
    // Default and system-scope QSettings both resolve to ini files under the profile's settings
    // folder.
    EXPECT_EQ(QSettings().fileName(), profile + "/settings/Kyo/Kyo.ini");
    EXPECT_EQ(QSettings(QSettings::SystemScope).fileName(), profile + "/settings/system/Kyo/Kyo.ini");
    for (const char *name : {"TMP", "TEMP", "TMPDIR", "QML_DISK_CACHE_PATH", "QSG_RHI_DISABLE_DISK_CACHE",
                             "KYO_ISOLATED_PROFILE_DIR"})
        qunsetenv(name);
}

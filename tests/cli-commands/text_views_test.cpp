// The job and wait texts, the shared text builders, the key scope, the
// remote-help texts and the views, with their edge cases.
#include "commands/connections_view.h"
#include "commands/devices_view.h"
#include "commands/job_texts.h"
#include "commands/key_scope.h"
#include "commands/session_texts.h"
#include "commands/text_views.h"
#include "commands/track_views.h"
#include "frontend/cli_streams.h"
#include "frontend/profile_folders.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>

using namespace kyo;

namespace {

// Invalid JSON yields an empty object, which lets cases feed malformed records.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// An ISO UTC timestamp the given seconds in the past; a negative value gives a future time.
QString ago(qint64 seconds)
{
    return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODate);
}

struct Printed {
    std::string out;
    std::string err;
};

// Captures both standard streams around one view call. outputStream and errorStream are flushed
// first so text they still hold reaches the captured output.
Printed printed(const std::function<void()> &view)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    view();
    outputStream.flush();
    errorStream.flush();
    Printed result;
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

void setTimeZone(const char *zone)
{
    // tzset makes the C library reread TZ. In POSIX form UTC-02:00 means two hours ahead of UTC,
    // which the expected text prints as UTC+02:00.
    setenv("TZ", zone, 1);
    tzset();
}

} // namespace

TEST(JobTexts, DurationsAndOutcomes)
{
    // Milliseconds are printed as m:ss under an hour and h:mm:ss above, and hours do not wrap at
    // 24: 97200000 ms is 27:00:00. 754999 ms is 754.999 s, shown as 12:34, so the fraction is
    // dropped rather than rounded.
    EXPECT_EQ(durationText(7000), "0:07");
    EXPECT_EQ(durationText(754999), "12:34");
    EXPECT_EQ(durationText(3723000), "1:02:03");
    EXPECT_EQ(durationText(97200000), "27:00:00");
    // Unlike durationText, this conversion rounds: 59.9996 s is 59999.6 ms, which becomes 60000.
    EXPECT_EQ(secondsToMilliseconds(59.9996), 60000);
    const struct {
        const char *job;
        const char *text;
    } cases[] = {
        {R"({"status":"completed","duration_seconds":75.4,"queue_seconds":0.5})", "Completed in 1:15."},
        {R"({"status":"completed","duration_seconds":75.4,"queue_seconds":3725})",
         "Completed in 1:15 (waited 1:02:05 in the queue)."},
        {R"({"status":"failed","duration_seconds":5})", "Failed after 0:05."},
        {R"({"status":"canceled","queue_seconds":42})", "Canceled before it started, after 0:42 in the queue."},
        {R"({"status":"failed","queue_seconds":0.2})", "Failed before it started, after 0:00 in the queue."},
        {R"({"status":"completed"})", ""},
        {R"({"status":"running","duration_seconds":5})", ""},
        {R"({"status":"canceled","duration_seconds":-1,"queue_seconds":"3"})", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(jobOutcomeText(json(c.job)), c.text) << c.job;
}

TEST(JobTexts, RelativeTimes)
{
    // Units are floored: 7199 s is still 1 hour and 7200 s becomes 2 hours. A time in the future
    // counts as just now, and unparseable text gives nothing.
    EXPECT_EQ(relativeTimeText(ago(59)), "just now");
    EXPECT_EQ(relativeTimeText(ago(60)), "1 minute ago");
    EXPECT_EQ(relativeTimeText(ago(7199)), "1 hour ago");
    EXPECT_EQ(relativeTimeText(ago(7200)), "2 hours ago");
    EXPECT_EQ(relativeTimeText(ago(86400)), "1 day ago");
    EXPECT_EQ(relativeTimeText(ago(40 * 86400)), "40 days ago");
    EXPECT_EQ(relativeTimeText(ago(-3600)), "just now");
    EXPECT_EQ(relativeTimeText("yesterday"), "");
}

TEST(JobTexts, Waits)
{
    // A job id containing a percent sign and a digit must come out unchanged in the sentence.
    EXPECT_EQ(signedOutWaitText("J%2", false),
              "The server isn't connected to its Kyo account any more. Job J%2 starts by itself once the same account "
              "is connected again (with another account, retry it).");
    // The second argument switches to the text for nobody being signed in on this computer.
    EXPECT_TRUE(signedOutWaitText("J", true).startsWith("Nobody is signed in to Kyo on this computer any more. Job J "));
    // The resuming state gives a short text that ignores the reason.
    EXPECT_EQ(allowanceWaitText(json(R"({"job_id":"J","allowance_wait":{"state":"resuming","reason":"credit"}})")),
              "Kyo Cloud has room again. Job J starts after the ones that waited before it.");
    EXPECT_EQ(allowanceWaitText(json(R"({"job_id":"J%1","allowance_wait":{"reason":"credit","length_class":"micro",
                                          "code":"cloud_daily_video_limit_reached"}})")),
              "Waiting for Kyo Cloud credit. Your Kyo Cloud credit for videos under 15 minutes is used up. Job J%1 "
              "waits and starts by itself once you add credit with a plan or a top-up. After adding it, `kyo api "
              "retry J%1` asks Kyo Cloud right away. Ctrl+C stops following it; the job keeps its place.");
    // A reset time is converted to the local zone, so the two zones below give different clock
    // times for the same instant.
    const char *reset = R"({"job_id":"J","allowance_wait":{"code":"cloud_daily_video_limit_reached",
                           "length_class":"standard","resets_at":"2026-03-01T07:00:00Z"}})";
    setTimeZone("UTC-02:00");
    EXPECT_EQ(allowanceWaitText(json(reset)),
              "Today's Kyo Cloud videos are used up. Job J waits and starts by itself when it resets at 2026-03-01 "
              "09:00 UTC+02:00, or sooner if Kyo Cloud has room again. Run `kyo api retry J` to ask Kyo Cloud now "
              "(after a top-up, for example). Ctrl+C stops following it; the job keeps its place.");
    setTimeZone("UTC");
    EXPECT_TRUE(allowanceWaitText(json(reset)).contains("resets at 2026-03-01 07:00 UTC, or sooner"));
    // An unreadable reset time drops the time clause and falls back to the allowance text with its
    // length class.
    EXPECT_TRUE(allowanceWaitText(json(R"({"job_id":"J","allowance_wait":{"length_class":"micro","resets_at":"x"}})"))
                    .startsWith("Your Kyo Cloud allowance for videos under 15 minutes is used up. Job J waits and "
                                "starts by itself as soon as Kyo Cloud has room again."));
    // Gigabytes are printed with one decimal: 1.25 becomes 1.3 and 4 becomes 4.0.
    EXPECT_EQ(memoryWaitText(json(R"({"job_id":"J","memory_wait":{"reason":"free_graphics_memory",
                                       "free_gb":1.25,"needed_gb":4}})")),
              "Waiting for free graphics memory: 1.3 GB free, 4.0 GB needed. Close other programs that use the "
              "graphics card, or stop another job. Job J starts by itself once enough is free. Ctrl+C stops "
              "following it; the job keeps its place.");
    // A negative needed amount drops the numbers and gives the generic memory text.
    EXPECT_TRUE(memoryWaitText(json(R"({"job_id":"J","memory_wait":{"free_gb":2,"needed_gb":-1}})"))
                    .startsWith("Waiting for free memory. Close other programs, or stop another job. Job J"));
}

TEST(TextViews, Builders)
{
    const struct {
        double bytes;
        const char *text;
    } sizes[] = {{-5, "0 B"},        {999.4, "999 B"},     {999.5, "1.0 kB"},    {1500, "1.5 kB"},
                 {99949, "99.9 kB"}, {99950, "100 kB"},    {999500, "1.0 MB"},   {12.3e6, "12.3 MB"},
                 {100e9, "100 GB"},  {2.5e15, "2500 TB"}};
    for (const auto &c : sizes)
        EXPECT_EQ(byteSizeText(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(andList({}), "");
    EXPECT_EQ(andList({"A"}), "A");
    EXPECT_EQ(andList({"A", "B"}), "A and B");
    EXPECT_EQ(andList({"A", "B", "C"}), "A, B and C");
    // The pad always leaves at least one space, even when the text already fills the width.
    EXPECT_EQ(padColumn("ab", 4), "ab   ");
    EXPECT_EQ(padColumn("abcd", 4), "abcd ");
    EXPECT_EQ(countText(1, "folder", "folders"), "1 folder");
    EXPECT_EQ(countText(0, "folder", "folders"), "0 folders");
    EXPECT_EQ(languageLabel(json(R"({"language_code":"en"})")), "en");
    // A name equal to the code apart from case is shown alone; a different name gets the code in
    // brackets. Spaces and control characters are stripped.
    EXPECT_EQ(languageLabel(json(R"({"language_name":"EN","language_code":"en"})")), "EN");
    EXPECT_EQ(languageLabel(json(R"({"language_name":"English","language_code":"en"})")), "English (en)");
    EXPECT_EQ(languageLabel(json(R"({"language":" de\u0007 "})")), "de");
    // Only the lower-case kind is matched; a capitalized kind is not recognized and gets the other
    // label.
    EXPECT_EQ(connectionStateWord(json(R"({"status":"waiting_for_test","kind":"radarr"})")), "Waiting for Radarr's test");
    EXPECT_EQ(connectionStateWord(json(R"({"status":"waiting_for_test","kind":"Radarr"})")), "Waiting for Sonarr's test");
    EXPECT_EQ(connectionStateWord(json(R"({"status":"odd\u0085"})")), "odd");
    // Identical paths are shown once, otherwise as the other path -> this server's path.
    EXPECT_EQ(folderMappingText(json(R"({"kyo":"/a","arr":"/a"})")), "/a");
    EXPECT_EQ(folderMappingText(json(R"({"kyo":"/media","arr":"/tv"})")), "/tv -> /media");
    EXPECT_EQ(lastTestText(json(R"({"kind":"sonarr","last_test":{}})")), "no test yet");
    // The malformed version is expected as three parts with the empty one dropped. The unreadable
    // time leaves a blank, hence the double space.
    EXPECT_EQ(lastTestText(json(R"({"kind":"radarr","last_test":{"version":"10.0..3.1","at":"x"}})")),
              "last test  (Radarr 10.0.3)");
    // A lower-bound flag without a measured text still reads as not measured.
    EXPECT_EQ(speedTestValueText(json(R"({"download":{"lower_bound":true}})"), "download"), "Not measured");
    EXPECT_EQ(speedTestValueText(json(R"({"download":{"text":"90 Mbit/s","lower_bound":true}})"), "download"),
              "90 Mbit/s or faster");
}

TEST(TextViews, FolderPairs)
{
    QJsonArray folders;
    QString error;
    // Each --arr-folder belongs to the --folder just before it, and values are trimmed. The
    // serialized JSON lists keys in sorted order.
    EXPECT_TRUE(folderPairsFromOptions({"add", "--folder", "A", "--arr-folder", "B", "--folder", " C "}, folders, error));
    EXPECT_EQ(QJsonDocument(folders).toJson(QJsonDocument::Compact), R"([{"arr":"B","kyo":"A"},{"kyo":"C"}])");
    // A missing value, a blank one or another option in the value's place all give the same error.
    for (const QStringList &words : {QStringList{"--folder"}, QStringList{"--folder", " "},
                                     QStringList{"--folder", "--arr-folder", "x"}}) {
        folders = {};
        EXPECT_FALSE(folderPairsFromOptions(words, folders, error));
        EXPECT_EQ(error, "--folder needs a folder path.");
    }
    // An --arr-folder with no --folder before it is rejected.
    EXPECT_FALSE(folderPairsFromOptions({"--arr-folder", "x"}, folders, error));
    EXPECT_EQ(error, "--arr-folder belongs to a --folder: give --folder DIR first.");
}

TEST(TextViews, RequestWaitingTimes)
{
    auto request = [](qint64 seconds, const char *asking) {
        QJsonObject object{{"asked_at", ago(seconds)}};
        if (asking)
            object.insert("asking", QJsonDocument::fromJson(asking).object().value("v"));
        return object;
    };
    // Under 2 hours the wait is shown in minutes (7199 s is 119 min) and under 48 hours in hours.
    // From 172800 s it is shown in days. An explicit false for asking adds the note that the
    // answer is delivered later, while true adds nothing.
    EXPECT_EQ(requestWaitingTimeText(request(10, nullptr)), "(asked just now)");
    EXPECT_EQ(requestWaitingTimeText(request(7199, nullptr)), "(asked 119 min ago)");
    EXPECT_EQ(requestWaitingTimeText(request(172799, R"({"v":true})")), "(asked 47 h ago)");
    EXPECT_EQ(requestWaitingTimeText(request(172800, R"({"v":false})")),
              "(asked 2 days ago; it isn't asking right now and gets your answer when it is back)");
    // An unreadable asked_at gives empty text.
    EXPECT_EQ(requestWaitingTimeText(json(R"({"asked_at":"soon"})")), "");
}

TEST(KeyScope, ChecksAndTexts)
{
    KeyScope listed;
    // The comma list is trimmed, and blank and repeated ids are dropped with order and case kept.
    ASSERT_EQ(parseFavoritesOption({"keys", "create", "A", "--favorites", "a1, ,B2,a1"}, {}, false, false, listed), 0);
    EXPECT_EQ(listed.favoriteIds, QStringList({"a1", "B2"}));
    // The stored record matches when its ids form the same set, whatever their order or repeats.
    // An extra id, or access to all favorites instead of a chosen list, does not match.
    EXPECT_TRUE(keyScopeFromOptions(json(R"({"browse_scope":"favorites","favorites_access":"chosen",
                                               "favorite_ids":["B2","a1","a1"]})"), listed));
    EXPECT_FALSE(keyScopeFromOptions(json(R"({"browse_scope":"favorites","favorites_access":"chosen",
                                                "favorite_ids":["B2","a1","c3"]})"), listed));
    EXPECT_FALSE(keyScopeFromOptions(json(R"({"browse_scope":"favorites","favorites_access":"all"})"), listed));
    KeyScope positional;
    // The positional scope word is trimmed and lowercased, and only browse_scope is written for
    // it.
    ASSERT_EQ(parseFavoritesOption({"keys", "folders", "K", "Everywhere"}, " Everywhere ", true, false, positional), 0);
    EXPECT_EQ(positional.browseScope, "everywhere");
    QJsonObject body;
    keyScopeJson(body, positional);
    EXPECT_EQ(body, json(R"({"browse_scope":"everywhere"})"));
    KeyScope owner;
    testing::internal::CaptureStderr();
    // For an owner, any folder option is refused with status 2 and a message on standard error.
    EXPECT_EQ(parseFavoritesOption({"keys", "folders", "K", "x", "--favorites", "all"}, "x", true, true, owner), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Owners always use every folder: leave out --folders and --favorites.\n");
    const struct {
        const char *record;
        const char *text;
    } texts[] = {
        {R"({"browse_scope":"everywhere","favorites_access":"chosen"})", "Can browse: everywhere."},
        {R"({"browse_scope":"Favorites"})", ""},
        {R"({"browse_scope":"favorites"})", "Can browse: the favorite folders (all of them)."},
        {R"({"browse_scope":"favorites","favorites_access":"chosen"})",
         "Can browse: no server folder yet (uploading works)."},
        {R"({"browse_scope":"favorites","favorites_access":"chosen","favorite_ids":["a"]})",
         "Can browse: 1 favorite folder."},
        {R"({"browse_scope":"favorites","favorites_access":"chosen","favorite_ids":["a","b","c"]})",
         "Can browse: 3 favorite folders."},
    };
    for (const auto &c : texts)
        EXPECT_EQ(keyScopeText(json(c.record)), c.text) << c.record;
}

TEST(SessionTexts, SupportStates)
{
    const struct {
        const char *session;
        const char *text;
    } cases[] = {
        {R"({"state":"pending","pre_approved":true})",
         "Waiting for Kyo support to connect.\nYour request lets them in when they connect. Keep this server running "
         "until they do: stopping or restarting it ends the request."},
        {R"({"state":"pending","code":"12-34"})", "Waiting for Kyo support to connect. Give them this code: 12-34"},
        {R"({"state":"awaiting_approval","staff_name":"Mo"})",
         "Mo from Kyo support wants to connect. To let them in, run this in a terminal on the server:\n  kyo-cli "
         "support approve"},
        {R"({"state":"active","connected_seconds":59})", "Kyo support is connected. End it with: kyo-cli support end"},
        {R"({"state":"active","connected_seconds":60,"test_running":true,"reconnecting":true})",
         "Kyo support is connected (1 min) and running a test. End it with: kyo-cli support end\nReconnecting to Kyo "
         "support..."},
        {R"({"state":"active","connected_seconds":90.5})", "Kyo support is connected. End it with: kyo-cli support end"},
        {R"({"state":"resuming","reconnecting":true})", "Reconnecting to Kyo support. End it with: kyo-cli support end"},
        {R"({"state":"ended","error":"x","ended":"you ended it"})", "Remote help ended: you ended it."},
        {R"({"state":"failed"})", "Remote help couldn't start."},
        {R"({"state":"odd"})", "Remote help isn't available for this server right now. Email Kyo support from the "
                               "dashboard's Help instead."},
        {R"({"available":true})", "No remote help is open. Ask for it with: kyo-cli support request"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(supportStateText(json(c.session)), c.text) << c.session;
}

// The support folder is used only for a server on this machine, and only
// while it exists.
TEST(SessionTexts, SupportFolderOfALocalServer)
{
    // XDG_DATA_HOME points into a temporary folder so supportFolderPath resolves there. The
    // previous value is restored at the end.
    QTemporaryDir data;
    const QByteArray previous = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    const QString folder = supportFolderPath();
    ASSERT_TRUE(folder.startsWith(data.path())) << folder.toStdString();
    // Local means a loopback host in any letter case, any address in the 127 range, or the IPv6
    // loopback. A host that merely begins with localhost is remote.
    const char *local[] = {"http://LOCALHOST:8787/v1", "http://127.0.0.2:8787/v1", "http://[::1]:8787/v1"};
    const char *remote[] = {"http://192.168.1.5:8787/v1", "http://example.com/v1", "http://localhost.example.com/v1"};
    // Before the folder exists even a local server gets no folder.
    for (const char *url : local)
        EXPECT_EQ(localSupportFolder(url), "") << url << " without the folder";
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char *url : local)
        EXPECT_EQ(localSupportFolder(url), folder) << url;
    for (const char *url : remote)
        EXPECT_EQ(localSupportFolder(url), "") << url;
    // An unset variable is unset again rather than set to empty, so later code sees the
    // environment as it was.
    if (previous.isNull())
        qunsetenv("XDG_DATA_HOME");
    else
        qputenv("XDG_DATA_HOME", previous);
}

TEST(Views, BrowserSessions)
{
    // An empty session list gives a single sentence and no table or hint.
    const Printed empty = printed([] { printBrowserSessions(json(R"({"sessions":[]})")); });
    EXPECT_EQ(empty.out, "No browser is signed in to this server's dashboard.\n");
    // The first session has no label or browser, so its person id and a generic browser are shown,
    // and current marks it. The second has a last_used value that is not a time, so no time is
    // shown.
    const QJsonObject reply{{"sessions", QJsonArray{
        QJsonObject{{"id", "s1"}, {"person_id", "kyo-account"}, {"last_used", ago(30)}, {"current", true}},
        QJsonObject{{"id", "session-123"}, {"person_label", "Alice"}, {"person_id", "kyo-account"},
                    {"browser", "Firefox"}, {"method", "link"}, {"last_used", "never"}}}}};
    // Ids are padded to a column of nine plus a space; a longer id just gets one space.
    EXPECT_EQ(printed([&] { printBrowserSessions(reply); }).out,
              "s1        This server's Kyo account - A browser, with the Kyo app, last used just now (this one)\n"
              "session-123 Alice (this server's Kyo account) - Firefox, with a sign-in link\n"
              "\nSign one out: kyo api sessions revoke ID. Every browser of one person: kyo api sessions revoke "
              "--person KEY_ID (kyo-account for the Kyo app).\n");
}

TEST(Views, Devices)
{
    // An empty reply falls back to every default: off, this server only, and a hint for adding a
    // computer.
    EXPECT_EQ(printed([] { renderDevicesView(json("{}")); }).out,
              "Use your devices: off\nJobs run: on this server only\nYour computers\n  none yet - open Kyo on your "
              "computer, turn on Settings > Nearby > Available to Nearby devices, then add its address.\n");
    // Locked settings get the note about the server's settings, and control characters in the
    // problem text are removed. A percentage that is a string is ignored, and an unknown phase
    // falls back to the stage.
    QJsonObject reply = json(R"({
      "enabled": true, "locked": {"enabled": true, "receive": true}, "problem": "Port busy\u0007",
      "run_on": "devices", "run_on_chosen": "no",
      "devices": [
        {"id": "d1", "name": "Desk", "address": "10.0.0.2", "device_code": "AB", "status": "idle",
         "activity": {"phase": "starting", "file_name": "a.mkv", "progress": 42.5, "time_left": "2 min"}},
        {"id": "d2", "name": "Lap", "status": "waiting_for_approval", "session_only": true,
         "approval_unreachable": true, "message_code": "declined"},
        {"id": "d3", "status": "offline", "message_code": "refused", "message": "Blocked",
         "activity": {"phase": "sending", "progress": "5"}},
        {"id": "d4", "status": "busy", "paired": true, "message_code": "gone",
         "activity": {"phase": "other", "stage": "translating", "progress": 7}}],
      "queue": {"waiting_for_device": 3},
      "addresses": [{"address": "10.0.0.2", "pinned": true}, {"address": "pc.local"}],
      "receive": {"enabled": true, "listening": true, "port": 8788, "unavailable_reason": "Off on Wi-Fi"},
      "requests": [{"id": "r1", "device_name": "Phone", "address": "10.0.0.7", "device_code": "CD"}],
      "allowed": [{"id": "a1", "name": "Tab", "device_code": "EF"}]})");
    // last_seen_at is added at run time because the view prints it relative to now: 7200 s is 2 h
    // ago.
    QJsonArray devices = reply.value("devices").toArray();
    QJsonObject offline = devices[2].toObject();
    offline.insert("last_seen_at", ago(7200));
    devices[2] = offline;
    reply.insert("devices", devices);
    // Together with the literal widths below, these spaces stand for the id padding and for empty
    // name, address and code columns of 29, 17 and 11 characters.
    const std::string pad38 = "                                    ";
    EXPECT_EQ(printed([&] { renderDevicesView(reply); }).out,
              "Use your devices: on (set in the server's settings)\n"
              "  Port busy\n"
              "Jobs run: only on my computers - jobs wait for a free one\n"
              "Your computers\n"
              "  d1" + pad38 + " Desk                         10.0.0.2         AB         getting ready\n"
              "      a.mkv - starting, 42%, 2 min\n"
              "  d2" + pad38 + " Lap" + std::string(54, ' ') + "waiting for you (allowed until "
              "it restarts) (can't reach it right now - still trying)\n"
              "  d3" + pad38 + std::string(29 + 17 + 11 + 1, ' ') + "offline (couldn't approve this "
              "server: Blocked) (last seen 2 h ago)\n"
              "       - sending the audio\n"
              "  d4" + pad38 + std::string(29 + 17 + 11 + 1, ' ') + "working\n"
              "       - translating, 7%\n"
              "3 jobs are waiting for a free computer.\n"
              "Addresses\n  10.0.0.2 (set in the server's settings)\n  pc.local\n"
              "Take work from your devices: on (set in the server's settings) - port 8788 (TCP), 0 (UDP)\n"
              "  Off on Wi-Fi\n"
              "Waiting for your approval (kyo api devices allow ID [--always] | deny ID)\n"
              "  r1                                 Phone                        10.0.0.7         CD         \n"
              "Always allowed\n"
              "  a1" + pad38 + " Tab                          EF\n");
}

TEST(Views, Connections)
{
    // With no connections only the add hint is printed, with no reachability warning.
    EXPECT_EQ(printed([] { renderConnectionsList(json(R"({"reachable_from_network":false})")); }).out,
              "No Sonarr or Radarr connections yet. Add one with:\n  kyo api connections add sonarr --folder "
              "/media/tv --language en\n");
    // A null reachable_from_network still leads to the warning below. A pinned connection gets the
    // note about where the server starts, and a status message made only of a control character
    // adds nothing.
    const QJsonObject reply = json(R"({"reachable_from_network":null,"connections":[
        {"id":"abc","name":"TV","kind":"sonarr","status":"connected","pinned":true,
         "folders":[{"kyo":"/media","arr":"/tv"},{"kyo":"/b"}]},
        {"id":"abcdefgh","name":"Films","kind":"radarr","status":"paused","status_message":"\u0007"}]})");
    // Id and name columns are as wide as their longest entry plus two spaces.
    EXPECT_EQ(printed([&] { renderConnectionsList(reply); }).out,
              "abc       TV     Connected  /tv -> /media, /b  no test yet  (set where the server starts)\n"
              "abcdefgh  Films  Paused       no test yet\n"
              "Sonarr and Radarr in other containers or on other computers can't reach this server yet - it only "
              "listens on this machine.\n");
}

TEST(Views, TrackChoices)
{
    const Printed both = printed([] {
        // The number in needed is ignored. Audio is needed but the reply has no audio list, so the
        // update hint is shown. The flags are joined with commas.
        renderTrackChoice(json(R"({"job_id":"J","track_choice":{"needed":["subtitle","audio",3],"waiting":true,
            "subtitle_tracks":[{"id":7,"language_name":"Portuguese BR","title":"Full","default":true,"forced":true}]}})"));
    });
    EXPECT_EQ(both.out, "Audio tracks\n  This Kyo server doesn't list audio tracks - update it to choose one.\n"
                        "Subtitle tracks\n"
                        "  7    Portuguese BR          Full                     default, forced\n");
    // The instructions go to standard error, while the tables go to standard output.
    EXPECT_EQ(both.err, "Job J waits for you to choose. Run `kyo api choose J --audio-track ID --subtitle-track ID`, "
                        "or choose in the dashboard's Jobs list.\n");
    EXPECT_EQ(printed([] {
                  // An empty audio list, as opposed to a missing one, means the job must be sent
                  // again with a track.
                  renderTrackChoice(json(R"({"job_id":"J","track_choice":{"needed":["audio"],"audio_tracks":[]}})"));
              }).err,
              "Kyo didn't pick a track by itself. Send the job again with --audio-track ID (or default).\n");
    // With waiting but nothing listed as needed, the command is printed with no options, leaving a
    // trailing space.
    EXPECT_EQ(printed([] { renderTrackChoice(json(R"({"job_id":"J","track_choice":{"waiting":true}})")); }).err,
              "Job J waits for you to choose. Run `kyo api choose J `, or choose in the dashboard's Jobs list.\n");
    const Printed files = printed([] {
        // The suggested id marks that file as the default. A file with no language leaves its
        // column blank, and sdh becomes SDH.
        renderSubtitleFileChoice(json(R"({"job_id":"J","subtitle_file_choice":{"suggested_subtitle_file":3,
            "files":[{"id":3,"language_code":"en","file_name":"a.srt","sdh":true},{"id":4,"file_name":"b.srt"}]}})"));
    });
    EXPECT_EQ(files.out, "Subtitle files\n"
                         "  3    en                     a.srt                    default, SDH\n"
                         "  4                           b.srt                    \n");
    EXPECT_EQ(files.err, "Kyo didn't pick a subtitle file by itself. Choose one with `kyo api choose J "
                         "--subtitle-file ID`.\n");
    EXPECT_EQ(printed([] {
                  // A suggested id given as a string marks nothing, and a file with only an id
                  // prints blank columns.
                  renderSubtitleFileChoice(json(R"({"job_id":"J","subtitle_file_choice":{"suggested_subtitle_file":"3",
                      "files":[{"id":3}]}})"));
              }).out,
              "Subtitle files\n  3" + std::string(4 + 23 + 25, ' ') + "\n");
}

TEST(Views, DeviceStateWordsAreCleaned)
{
    // A state word the view does not know is shown as the server sent it,
    // without its control characters.
    const QJsonObject reply = json(R"({"devices": [{"id": "d1", "status": "\u001b[2Jnew\u0007\u009b"}]})");
    const std::string out = printed([&] { renderDevicesView(reply); }).out;
    // The escape and control bytes are dropped and the printable rest of the sequence stays as
    // text.
    EXPECT_NE(out.find(" [2Jnew\n"), std::string::npos) << out;
}

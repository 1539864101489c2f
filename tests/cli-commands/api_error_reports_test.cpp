// The general and the feature reports of failed API requests.
#include "commands/api_error_reports.h"
#include "frontend/api_base_url.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"

#include <gtest/gtest.h>

using namespace kyo;

namespace {

// The exact stderr text expected for every 401, from reportHttpError and from each feature
// reporter, whatever error and hint the body carries.
const std::string authFailed =
    "Authentication failed. Get an API key - in the Kyo app from Kyo > API > API keys, or for kyo-server from its "
    "owner (People in the server's dashboard) - then run `kyo api login`.\n";

// One reporter call: its return value (the exit code), plus everything it wrote to stdout and
// stderr.
struct Report {
    int status;
    std::string out;
    std::string err;
};

// Builds an ApiResponse from status, body and error text, then runs the given reporter against a
// fixed local base URL with both streams captured. Status 0 with an errorText acts out a request
// that got no HTTP reply at all.
Report report(int (*reporter)(const ApiResponse &, const QString &), int status, const QByteArray &body,
              const QString &errorText = {})
{
    ApiResponse response;
    response.status = status;
    response.body = body;
    response.errorText = errorText;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Report result;
    result.status = reporter(response, QStringLiteral("http://127.0.0.1:8787/v1"));
    // Reporters write the pretty-printed body through outputStream. Flushing it before
    // GetCapturedStdout makes that text reach the captured stdout.
    outputStream.flush();
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

} // namespace

TEST(ApiErrorReports, GeneralReport)
{
    // A 401 maps to exit code 4 and the fixed auth message, ignoring the body's error and hint,
    // and writes nothing to stdout.
    Report r = report(reportHttpError, 401, R"({"error":"Bad key","hint":"h"})");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.err, authFailed);
    EXPECT_EQ(r.out, "");
    // localPortGuessed is global state that reportHttpError reads. Each case sets it before
    // calling and resets it to false afterwards, so later cases and tests start from false. With
    // it false, no reply gives exit 3 and advice to start the Developer API.
    localPortGuessed.store(false);
    r = report(reportHttpError, 0, {}, "Connection refused");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Could not reach Kyo at http://127.0.0.1:8787/v1. Connection refused\nOpen Kyo, then start the "
                     "Developer API from the API screen.\n");
    // With the port guessed, the same refused connection ends with the --port advice instead.
    localPortGuessed.store(true);
    r = report(reportHttpError, 0, {}, "Connection refused");
    EXPECT_TRUE(QString::fromStdString(r.err).endsWith("If kyo-server was started with --port N, add the same --port N.\n"));
    localPortGuessed.store(false);
    // Part of a reply came before time ran out: Kyo's address answered, so
    // no advice to start Kyo, even with the port guessed.
    {
        ApiResponse response;
        response.errorText = QStringLiteral("Request timed out after 30 seconds");
        response.timedOutMidReply = true;
        localPortGuessed.store(true);
        testing::internal::CaptureStderr();
        EXPECT_EQ(reportHttpError(response, QStringLiteral("http://127.0.0.1:8787/v1")), 3);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Kyo at http://127.0.0.1:8787/v1 sent part of a reply, then nothing more. Request timed out after 30 "
                  "seconds.\n");
        localPortGuessed.store(false);
    }
    // A timeout without timedOutMidReply counts as unreachable, just like a refused connection.
    r = report(reportHttpError, 0, {}, "Request timed out after 30 seconds");
    EXPECT_EQ(r.err, "Could not reach Kyo at http://127.0.0.1:8787/v1. Request timed out after 30 seconds\nOpen Kyo, "
                     "then start the Developer API from the API screen.\n");
    // A server error with an empty body gives exit 3 and only the status line, with nothing on
    // stdout.
    r = report(reportHttpError, 500, {});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "Kyo API returned HTTP 500.\n");
    EXPECT_EQ(r.out, "");
    // Control characters in error and hint are dropped from the stderr text, and the two are
    // joined as "Bad thing. Try again.". Stdout keeps the body as indented JSON with the escapes
    // intact.
    r = report(reportHttpError, 400, R"({"error":"Bad \u0007thing","hint":"Try \u009bagain."})");
    EXPECT_EQ(r.err, "Kyo API returned HTTP 400.\nBad thing. Try again.\n");
    EXPECT_EQ(r.out, "{\n    \"error\": \"Bad \\u0007thing\",\n    \"hint\": \"Try \\u009bagain.\"\n}\n");
    // An error that already ends in '?' gets no extra period before the hint: "Really? h".
    r = report(reportHttpError, 409, R"({"error":"Really?","hint":"h"})");
    EXPECT_EQ(r.err, "Kyo API returned HTTP 409.\nReally? h\n");
    // A hint with no error prints only the status line on stderr. The body still goes to stdout.
    r = report(reportHttpError, 409, R"({"hint":"only a hint"})");
    EXPECT_EQ(r.err, "Kyo API returned HTTP 409.\n");
    EXPECT_EQ(r.out, "{\n    \"hint\": \"only a hint\"\n}\n");
}

TEST(ApiErrorReports, FeatureReports)
{
    using Reporter = int (*)(const ApiResponse &, const QString &);
    // Each row holds a feature reporter, an error_code value it recognizes (nullptr where none is
    // tested), and the text it prints when a 404 shows the server lacks the feature.
    const struct {
        Reporter reporter;
        const char *knownItem;
        const char *missing;
    } reports[] = {
        {reportConnectionsError, "connection_not_found",
         "This Kyo server doesn't have Sonarr and Radarr connections. They need a current kyo-server (the Docker "
         "image).\n"},
        {reportLanternaError, "unknown_server",
         "This Kyo server doesn't have Plex, Jellyfin, Emby and Ostrel servers turned on: it was started with "
         "KYO_ENABLE_LANTERNA=0 or --no-watch, or it is older than 4.0.17.\n"},
        {reportSessionsError, "unknown_key",
         "This Kyo server doesn't have browser sign-ins and sign-in links. They need a current kyo-server (the "
         "Docker image).\n"},
        {reportBrowseError, "unknown_favorite",
         "This Kyo server can't browse its folders. It needs a current kyo-server (the Docker image).\n"},
        {reportDiagnosticsError, nullptr,
         "This Kyo server doesn't have diagnostics or the connection test. They need a current kyo-server (the "
         "Docker image).\n"},
        {reportSupportError, nullptr,
         "This Kyo server doesn't offer remote help. It needs a current kyo-server (the Docker image), with "
         "KYO_SUPPORT_SESSIONS not set to 0.\n"},
    };
    for (const auto &r : reports) {
        const std::string missing = r.missing;
        // A 404 with no recognized error_code means the whole feature is missing: exit 3, the
        // row's message, and nothing on stdout.
        Report got = report(r.reporter, 404, R"({"error":"Not found"})");
        EXPECT_EQ(got.status, 3) << missing;
        EXPECT_EQ(got.err, missing);
        EXPECT_EQ(got.out, "") << missing;
        if (r.knownItem) {
            // With a recognized error_code, the 404 concerns one item, so the server's error and
            // hint are shown. Here the period is added even after '?' ("No such thing?. List
            // them."), unlike reportHttpError's 409 case.
            got = report(r.reporter, 404,
                         QByteArray(R"({"error":"No such thing?","hint":"List them.","error_code":")") + r.knownItem
                             + "\"}");
            EXPECT_EQ(got.err, "No such thing?. List them.\n") << missing;
            EXPECT_EQ(got.out, "") << missing;
            // A recognized code with no error text falls back to the status line.
            got = report(r.reporter, 404, QByteArray(R"({"error_code":")") + r.knownItem + "\"}");
            EXPECT_EQ(got.err, "Kyo API returned HTTP 404.\n") << missing;
        }
        // For every feature reporter, 401 and 500 behave as they do in reportHttpError.
        got = report(r.reporter, 401, R"({"error":"x"})");
        EXPECT_EQ(got.status, 4) << missing;
        EXPECT_EQ(got.err, authFailed);
        got = report(r.reporter, 500, R"({"hint":"h"})");
        EXPECT_EQ(got.err, "Kyo API returned HTTP 500.\n") << missing;
        EXPECT_EQ(got.out, "{\n    \"hint\": \"h\"\n}\n") << missing;
    }
}

TEST(ApiErrorReports, SubmitReport)
{
    // For subtitle_file_not_media, the server's error is followed by advice added on the client
    // side, and stdout still gets the body.
    Report r = report(reportSubmitError, 400, R"({"error":"A subtitle file.","error_code":"subtitle_file_not_media"})");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "A subtitle file. kyo api submit makes subtitles from a video or audio file, so give it the video. "
                     "To translate this subtitle, use Translate in the dashboard or in the Kyo app.\n");
    EXPECT_EQ(r.out, "{\n    \"error\": \"A subtitle file.\",\n    \"error_code\": \"subtitle_file_not_media\"\n}\n");
    // The code alone, with no error text, gives only the status line.
    r = report(reportSubmitError, 400, R"({"error_code":"subtitle_file_not_media"})");
    EXPECT_EQ(r.err, "Kyo API returned HTTP 400.\n");
    // A 401 takes precedence over error_code and gives exit 4.
    r = report(reportSubmitError, 401, R"({"error":"x","error_code":"subtitle_file_not_media"})");
    EXPECT_EQ(r.status, 4);
}

TEST(ApiErrorReports, TooLargeReply)
{
    // tooLarge alone, with status 0 and no body, yields exit 3 and a message naming the base URL
    // and the 64 MiB limit.
    ApiResponse response;
    response.tooLarge = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(reportBrowseError(response, QStringLiteral("http://h/v1")), 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Kyo at http://h/v1 sent a reply larger than 64 MiB, so kyo-cli stopped reading it and did not use it.\n");
}

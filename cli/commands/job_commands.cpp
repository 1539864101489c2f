// The job commands: jobs, job, choose, retry, cancel, download and tracks.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/job_result_saving.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/server_info_commands.h"
#include "commands/track_views.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"
#include "frontend/entry.h"

#include <QFileInfo>
#include <QJsonDocument>

#include <limits>

namespace kyo {

namespace {

// The options of a job command that take the next word as their value.
QStringList valueOptionsOf(const QString &command)
{
    // Every command accepts --url and --port. choose and download add their own value options so
    // those values are not mistaken for the job id.
    QStringList options{QStringLiteral("--url"), QStringLiteral("--port")};
    if (command == QLatin1String("choose"))
        options << QStringLiteral("--subtitle-file") << QStringLiteral("--audio-track")
                << QStringLiteral("--subtitle-track");
    else if (command == QLatin1String("download"))
        options << QStringLiteral("--output");
    return options;
}

QString jobPath(const QString &jobId)
{
    return QStringLiteral("/jobs/") + percentEncoded(jobId);
}

// The body of choose; 0 when it was built, else the exit status of the
// usage message.
int chooseBody(const QStringList &words, QString &path, QJsonObject &body)
{
    // --subtitle-file takes precedence: when it is present, the track options are ignored and the
    // path ends in /subtitle-file.
    if (words.contains(QStringLiteral("--subtitle-file"))) {
        bool ok = false;
        const qlonglong number = optionValue(words, QStringLiteral("--subtitle-file")).trimmed().toLongLong(&ok, 10);
        // The number must parse in base 10 and lie between 1 and INT_MAX, since it is stored as an
        // int. So "0", "-2", "abc" and "3000000000" are all refused.
        if (!ok || number <= 0 || number > std::numeric_limits<int>::max())
            return reportUsageError("--subtitle-file needs a file number from the job's list.");
        path += QStringLiteral("/subtitle-file");
        body.insert(QStringLiteral("subtitle_file"), int(number));
        return 0;
    }
    struct TrackOption {
        const char *option;
        const char *member;
        bool allowNone;
        const char *ending;
    };
    // allowNone lets only the subtitle track accept none, and ending completes the matching error
    // message.
    static const TrackOption options[] = {
        {"--audio-track", "audio_track", false, " or default."},
        {"--subtitle-track", "subtitle_track", true, ", default or none."},
    };
    for (const TrackOption &option : options) {
        const QString name = QLatin1String(option.option);
        if (!words.contains(name))
            continue;
        QJsonValue value;
        // "ask" is refused even when trackChoiceValue accepts it, so choose always sends a
        // concrete choice.
        if (!trackChoiceValue(optionValue(words, name), option.allowNone, value) || value == QJsonValue(QStringLiteral("ask")))
            return reportUsageError((name + QStringLiteral(" needs a track id from the job's list")
                                     + QLatin1String(option.ending))
                                        .toUtf8());
        // Both track options may be given, which puts both members in one body.
        body.insert(QLatin1String(option.member), value);
    }
    // An empty body means neither track option was given.
    if (body.isEmpty())
        return reportUsageError(
            "Usage: kyo api choose JOB_ID [--audio-track ID|default] [--subtitle-track ID|default|none]");
    // The path is extended only after the body is complete, so an error return leaves it as
    // /jobs/ID.
    path += QStringLiteral("/tracks");
    return 0;
}

int download(const QStringList &words, const QString &jobId, const QString &baseUrl, const QByteArray &apiKey)
{
    ApiResponse response;
    // sendResultRequest fills response in place rather than returning it.
    sendResultRequest(response, QUrl(baseUrl + jobPath(jobId) + QStringLiteral("/result"), QUrl::TolerantMode),
                      apiKey);
    if (!succeeded(response))
        return reportHttpError(response, baseUrl);
    return saveJobResult(jobId, response, QJsonObject(), optionValue(words, QStringLiteral("--output")));
}

int tracks(const QStringList &words, const QString &file, const QString &baseUrl, const QByteArray &apiKey)
{
    // When the file exists locally, its absolute path is sent so the server gets a path that
    // doesn't depend on the CLI's working directory. Otherwise the text is sent as given.
    const QFileInfo info(file);
    InlineApiRequest request;
    request.apiKey = apiKey;
    request.method = QStringLiteral("POST");
    request.path = QStringLiteral("/subtitles/inspect");
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("file_path"),
                                              info.exists() ? info.absoluteFilePath() : file}})
                       .toJson(QJsonDocument::Compact);
    const ApiResponse response = sendInlineRequest(baseUrl, request);
    if (!succeeded(response))
        return reportHttpError(response, baseUrl);
    if (words.contains(QStringLiteral("--json"))) {
        printReply(response.body);
        return 0;
    }
    const QJsonObject reply = replyObject(response);
    renderAudioTracks(reply);
    const QJsonArray embedded = arrayMember(reply, "embedded_tracks");
    renderSubtitleTracks(embedded);
    const qsizetype audioCount = arrayMember(reply, "audio_tracks").size();
    // The audio hint appears only with more than one audio track. Its default part appears only
    // when default_audio_track is a number.
    if (audioCount > 1) {
        outputStream << "This file has " << audioCount << " audio tracks: name one with --audio-track ID";
        const QJsonValue defaultTrack = reply.value(QLatin1String("default_audio_track"));
        if (defaultTrack.isDouble())
            outputStream << ", or --audio-track default for track " << jsonNumber(reply, "default_audio_track")
                         << " (the video's default)";
        outputStream << ".\n";
    }
    if (embedded.size() > 1)
        outputStream << "It has " << embedded.size()
                     << " subtitle tracks: when a job uses one, name it with --subtitle-track ID (or default for the "
                        "best match).\n";
    outputStream.flush();
    return 0;
}

} // namespace

int runJobCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // positional.at(0) is this command word, so hasId needs at least one more positional word.
    const QString command = words.first().toLower();
    const QStringList positional = positionalArguments(words, valueOptionsOf(command));
    const bool hasId = positional.size() >= 2;
    const QString id = positional.value(1);
    InlineApiRequest request;
    request.apiKey = apiKey;
    // jobs ignores any id that follows. The other branches fill request for runInlineApiRequest
    // below.
    if (command == QLatin1String("jobs")) {
        request.path = QStringLiteral("/jobs");
    } else if (command == QLatin1String("job") && hasId) {
        request.path = jobPath(id);
    } else if (command == QLatin1String("choose") && hasId) {
        QString path = jobPath(id);
        QJsonObject body;
        if (const int status = chooseBody(words, path, body))
            return status;
        request.method = QStringLiteral("POST");
        request.path = path;
        request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    } else if (command == QLatin1String("retry") && hasId) {
        request.method = QStringLiteral("POST");
        request.path = jobPath(id) + QStringLiteral("/retry");
    } else if (command == QLatin1String("cancel") && hasId) {
        request.method = QStringLiteral("DELETE");
        request.path = jobPath(id);
    } else if (command == QLatin1String("download") && hasId) {
        // download and tracks send their own requests and return directly. For tracks, the "id" is
        // a file path.
        return download(words, id, baseUrl, apiKey);
    } else if (command == QLatin1String("tracks") && hasId) {
        return tracks(words, id, baseUrl, apiKey);
    } else {
        // This is also reached when a command needs an id and none was given, for example "cancel"
        // alone.
        return reportUnknownCommand();
    }
    return runInlineApiRequest(command, words, baseUrl, request);
}

} // namespace kyo

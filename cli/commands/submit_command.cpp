// kyo api submit FILE: checks the file and the options, builds the job's
// request body, and sends it for one language (following and saving it with
// --wait) or hands several languages to submitSubtitleJob.
#include "commands/api_error_reports.h"
#include "commands/command_handlers.h"
#include "commands/job_following.h"
#include "commands/job_result_saving.h"
#include "commands/multi_language_submit.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/server_info_commands.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"
#include "frontend/entry.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

namespace kyo {

namespace {

// Holds a reference to the command words rather than a copy, so it must not outlive the list;
// runSubmitCommand keeps it as a local.
struct SubmitOptions {
    const QStringList &words;

    // A whole-word, case-sensitive match, so a flag counts only when it is typed exactly as one
    // word.
    bool has(const char *name) const { return words.contains(QLatin1String(name)); }
    QString value(const char *name) const { return optionValue(words, QLatin1String(name)); }
};

// Copies an option's value into the body when it is not empty.
void copyWhenGiven(QJsonObject &body, const char *member, const QString &value)
{
    if (!value.isEmpty())
        body.insert(QLatin1String(member), value);
}

// A word option (trimmed, lower-cased) that must be one of choices.
bool wordOption(const SubmitOptions &options, const char *name, std::initializer_list<const char *> choices,
                QJsonObject &body, const char *member)
{
    if (!options.has(name))
        return true;
    // For example "  Cloud " is stored as "cloud", so the body gets a single spelling; an empty
    // value matches no choice and fails.
    const QString word = options.value(name).trimmed().toLower();
    for (const char *choice : choices) {
        if (word == QLatin1String(choice)) {
            body.insert(QLatin1String(member), word);
            return true;
        }
    }
    // The caller turns false into this option's own usage message.
    return false;
}

// A language-codes option: trimmed, not empty and not an option word.
bool codesOption(const SubmitOptions &options, const char *name, QJsonObject &body, const char *member)
{
    if (!options.has(name))
        return true;
    const QString codes = options.value(name).trimmed();
    // A value that begins with "--" is taken to be the next option, as in --audio-language --wait,
    // and is refused just like an empty value.
    if (codes.isEmpty() || codes.startsWith(QLatin1String("--")))
        return false;
    body.insert(QLatin1String(member), codes);
    return true;
}

// Splits a comma list into distinct codes, dropping blanks and case-insensitive repeats and
// keeping the first spelling: " ja, EN,en,,fr" gives ja, EN, fr. An empty value gives an empty
// list, which runSubmitCommand treats as one language.
QStringList languageList(const QString &value)
{
    QStringList languages;
    for (const QString &piece : value.split(QLatin1Char(','))) {
        const QString code = piece.trimmed();
        if (!code.isEmpty() && !languages.contains(code, Qt::CaseInsensitive))
            languages.append(code);
    }
    return languages;
}

// Asks the server about the file's audio tracks; 0 when the asked track
// can be used, else the exit status.
int checkAudioTracks(const QString &baseUrl, const QByteArray &apiKey, const QString &filePath, bool byNumber,
                     int trackNumber)
{
    const ApiResponse response =
        sendJsonRequest(ApiTarget{baseUrl, apiKey}, QStringLiteral("POST"), QStringLiteral("/subtitles/inspect"),
                        QJsonObject{{QStringLiteral("file_path"), filePath}});
    if (!succeeded(response))
        return reportHttpError(response, baseUrl);
    const QJsonObject reply = replyObject(response);
    // A reply without audio_tracks is taken to mean the server can't pick a track, whether the
    // track was asked for by number or by language.
    if (!reply.contains(QLatin1String("audio_tracks")))
        return reportUsageError("This Kyo server can't choose an audio track yet - update it, or leave out "
                                "--audio-track and --audio-language.");
    // When only --audio-language was given, the presence of the member is the whole check.
    if (!byNumber)
        return 0;
    for (const QJsonValue &track : arrayMember(reply, "audio_tracks")) {
        // A track entry without a numeric id reads as -1.
        if (track.toObject().value(QLatin1String("id")).toInt(-1) == trackNumber)
            return 0;
    }
    return reportUsageError(QStringLiteral("Audio track %1 isn't in this file. Run `kyo api tracks %2` to list its "
                                           "audio tracks.")
                                .arg(QString::number(trackNumber), filePath)
                                .toUtf8());
}

// Sends one job; with wait, the request is marked to follow and carries the output path, and then
// the job is waited on and its result saved. The first non-zero status it meets is the command's
// result.
int submitOne(const QString &baseUrl, const QByteArray &apiKey, const QJsonObject &body, bool wait,
              const QString &outputPath)
{
    InlineApiRequest request;
    request.method = QStringLiteral("POST");
    request.path = QStringLiteral("/subtitles");
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    request.apiKey = apiKey;
    request.follow = wait;
    request.outputPath = outputPath;
    ApiResponse response = sendInlineRequest(baseUrl, request);
    if (!succeeded(response))
        return reportSubmitError(response, baseUrl);
    const QJsonObject reply = replyObject(response);
    // Both ids are read before the wait check but are used only when waiting; without --wait the
    // raw reply body is printed.
    const QString jobId = textMember(reply, "job_id");
    const QString modeId = textMember(reply, "mode_id");
    if (!wait) {
        printReply(response.body);
        return 0;
    }
    QJsonObject job;
    ApiResponse result;
    // waitForJob fills job and result, and any non-zero status it gives is returned without saving
    // anything.
    if (const int status = waitForJob(baseUrl, apiKey, jobId, modeId, job, result))
        return status;
    return saveJobResult(jobId, result, job, outputPath);
}

} // namespace

// Checks every option that can be checked locally before any network request and builds the body
// from them. It asks the server about audio tracks only when a track was asked for by id or by
// language, then sends one job or hands the language list to submitSubtitleJob.
int runSubmitCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // The options that are followed by a value; flags such as --wait are not listed.
    static const QStringList valueOptions{
        QStringLiteral("--url"),           QStringLiteral("--port"),           QStringLiteral("--language"),
        QStringLiteral("--format"),        QStringLiteral("--quality"),        QStringLiteral("--model"),
        QStringLiteral("--coverage"),      QStringLiteral("--task"),           QStringLiteral("--voice"),
        QStringLiteral("--target"),        QStringLiteral("--run-on"),         QStringLiteral("--audio-track"),
        QStringLiteral("--audio-language"), QStringLiteral("--subtitle-track"), QStringLiteral("--subtitle-language"),
        QStringLiteral("--output")};
    const QStringList positional = positionalArguments(words, valueOptions);
    // The file is the second positional word, after the command word, so fewer than two means no
    // file was given.
    if (positional.size() < 2)
        return reportUnknownCommand();
    const SubmitOptions options{words};
    const QFileInfo file(positional.at(1));
    // The path is made absolute first, so both the not-found message and the body show the full
    // path.
    const QString filePath = file.absoluteFilePath();
    if (!file.isFile())
        return reportUsageError(("Input file not found: " + filePath).toUtf8());

    QJsonObject body{{QStringLiteral("file_path"), filePath}};
    const QString format = options.value("--format");
    // An empty or missing --format falls back to srt, so the body always has a format.
    body.insert(QStringLiteral("format"), format.isEmpty() ? QStringLiteral("srt") : format);
    const QString language = options.value("--language");
    // --language goes in as typed, even as a comma list; languageList below decides whether one
    // job is sent or several.
    copyWhenGiven(body, "target_language", language);
    const QString quality = options.value("--quality");
    // --model is read only when --quality is empty, so --quality wins when both are given.
    copyWhenGiven(body, "quality", quality.isEmpty() ? options.value("--model") : quality);
    copyWhenGiven(body, "coverage", options.value("--coverage"));
    copyWhenGiven(body, "task", options.value("--task"));
    copyWhenGiven(body, "voice", options.value("--voice"));

    if (!wordOption(options, "--target", {"local", "cloud"}, body, "target"))
        return reportUsageError("--target must be local or cloud.");
    if (!wordOption(options, "--run-on", {"server", "auto", "devices"}, body, "run_on"))
        return reportUsageError("--run-on must be server, auto or devices.");

    bool audioByNumber = false;
    int audioTrack = 0;
    // A numeric choice becomes audio_track_id and marks selection by number; any other accepted
    // word goes in unchanged as audio_track.
    if (options.has("--audio-track")) {
        QJsonValue choice;
        if (!trackChoiceValue(options.value("--audio-track"), false, choice))
            return reportUsageError("--audio-track needs a track id from `kyo api tracks FILE`, default or ask.");
        if (choice.isDouble()) {
            // A track id and a language together are refused, but a language is kept when paired
            // with a word choice such as default or ask.
            if (options.has("--audio-language"))
                return reportUsageError("Use --audio-track ID or --audio-language, not both (--audio-language with "
                                        "--audio-track default or ask is fine).");
            audioByNumber = true;
            audioTrack = choice.toInt();
            body.insert(QStringLiteral("audio_track_id"), audioTrack);
        } else {
            body.insert(QStringLiteral("audio_track"), choice);
        }
    }
    if (!audioByNumber && !codesOption(options, "--audio-language", body, "audio_language"))
        return reportUsageError("--audio-language needs language codes, for example ja or ja,en.");

    if (options.has("--subtitle-track")) {
        QJsonValue choice;
        if (!trackChoiceValue(options.value("--subtitle-track"), true, choice))
            return reportUsageError(
                "--subtitle-track needs a track id from `kyo api tracks FILE`, default, ask or none.");
        // Only --language decides how a subtitle track is used: empty, auto or source means that
        // no new output language was asked for.
        const QString asked = language.trimmed().toLower();
        const bool noOutputLanguage =
            asked.isEmpty() || asked == QLatin1String("auto") || asked == QLatin1String("source");
        // For example --subtitle-track 3 with no --language sends embedded track 3 as the subtitle
        // source, while with --language en the choice goes as subtitle_track.
        if (choice.isDouble() && noOutputLanguage) {
            body.insert(QStringLiteral("subtitle_source"), QStringLiteral("embedded"));
            body.insert(QStringLiteral("embedded_track_id"), choice);
        } else {
            body.insert(QStringLiteral("subtitle_track"), choice);
        }
    }
    if (!codesOption(options, "--subtitle-language", body, "subtitle_source_language"))
        return reportUsageError("--subtitle-language needs language codes, for example en or en,ja.");

    // Runs after all local checks, so a bad option never costs a request; a word choice such as
    // --audio-track default on its own is not checked with the server.
    if (options.has("--audio-language") || audioByNumber) {
        if (const int status = checkAudioTracks(baseUrl, apiKey, filePath, audioByNumber, audioTrack))
            return status;
    }

    const QStringList languages = languageList(language);
    const bool wait = options.has("--wait");
    // For example --language ja,en gives two languages and goes to submitSubtitleJob, while ja,JA
    // collapses to one language and goes to submitOne.
    if (languages.size() >= 2) {
        // The refusal applies only with --wait; without it, --output is not passed on at all when
        // there are several languages.
        if (wait && options.has("--output"))
            return reportUsageError(QStringLiteral("--output names one file, and --language asks for subtitles in %1 "
                                                   "languages. Leave out --output to save each language's subtitles "
                                                   "under its own name.")
                                        .arg(languages.size())
                                        .toUtf8());
        return submitSubtitleJob(baseUrl, apiKey, body, languages, wait);
    }
    return submitOne(baseUrl, apiKey, body, wait, options.value("--output"));
}

} // namespace kyo

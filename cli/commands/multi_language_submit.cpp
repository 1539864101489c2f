/*
 * Sends one subtitle job per target language to the server's /subtitles endpoint. Each job is a
 * copy of the caller's body with its own target_language, plus a languages_together list when at
 * least two usable codes remain. Codes are checked against a pattern, compared in a lower-cased
 * hyphen form to drop duplicates, and sent in a hyphen form that keeps their case. Submission
 * stops at the first failed request. With waiting, the accepted jobs are followed and saved in
 * submit order, and the first non-zero status wins.
 */
#include "commands/multi_language_submit.h"

#include "commands/api_error_reports.h"
#include "commands/job_following.h"
#include "commands/job_result_saving.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonDocument>
#include <QList>
#include <QRegularExpression>
#include <QUrl>

namespace kyo {

namespace {

// Upper bound on the languages_together list; longer lists are cut to this many entries.
constexpr qsizetype maxTogether = 32;

// Trims the entry, then requires at most 35 characters: a primary subtag of two or three letters,
// followed by any number of hyphen- or underscore-led alphanumeric subtags of one to eight
// characters. For example "pt_BR" and "zh-Hant-TW" pass, while "e" and "en-" fail.
bool isLanguageCode(const QString &entry)
{
    // Static, so the pattern is compiled once; \A and \z anchor it to the whole string.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z]{2,3}(?:[-_][A-Za-z0-9]{1,8})*\\z"));
    const QString trimmed = entry.trimmed();
    return !trimmed.isEmpty() && trimmed.size() <= 35 && pattern.match(trimmed).hasMatch();
}

// The form that is sent: trimmed, with underscores turned into hyphens and case kept, so "pt_BR"
// becomes "pt-BR".
QString listedForm(const QString &code)
{
    return code.trimmed().replace(QLatin1Char('_'), QLatin1Char('-'));
}

// The duplicate key, so "pt_BR" and "PT-br" count as the same language.
QString normalisedForm(const QString &code)
{
    return listedForm(code).toLower();
}

// Ids taken from one accepted reply, kept so the jobs can be followed after every submission is
// done.
struct SubmittedJob {
    QString jobId;
    QString modeId;
};

} // namespace

// Keeps the valid, distinct entries in first-seen order. Returns empty when the job's own language
// is invalid or fewer than two entries remain. Example: ["en", "EN", "de_at", "x"] gives ["en",
// "de-at"].
QJsonArray languagesTogether(const QStringList &languages, const QString &language)
{
    if (!isLanguageCode(language))
        return {};
    QStringList listed;
    QStringList seen;
    for (const QString &entry : languages) {
        if (!isLanguageCode(entry) || seen.contains(normalisedForm(entry)))
            continue;
        seen.append(normalisedForm(entry));
        listed.append(listedForm(entry));
    }
    if (listed.size() < 2)
        return {};
    // After the cut, the job's own language must still be present; if it fell beyond the first 32,
    // it replaces the last kept entry, so the length stays 32.
    if (listed.size() > maxTogether) {
        listed = listed.mid(0, maxTogether);
        // seen is cut in step with listed, so the check looks only at the kept entries.
        seen = seen.mid(0, maxTogether);
        if (!seen.contains(normalisedForm(language)))
            listed.last() = listedForm(language);
    }
    return QJsonArray::fromStringList(listed);
}

int submitSubtitleJob(const QString &baseUrl, const QByteArray &apiKey, const QJsonObject &body,
                      const QStringList &languages, bool wait)
{
    const QUrl url(baseUrl + QStringLiteral("/subtitles"), QUrl::TolerantMode);
    QJsonArray replies;
    QList<SubmittedJob> jobs;
    for (const QString &language : languages) {
        // Each job starts from the unchanged body.
        QJsonObject copy = body;
        copy.insert(QLatin1String("target_language"), language);
        const QJsonArray together = languagesTogether(languages, language);
        if (!together.isEmpty())
            copy.insert(QLatin1String("languages_together"), together);
        const ApiResponse response = sendApiRequest(QStringLiteral("POST"), url, apiKey,
                                                    QJsonDocument(copy).toJson(QJsonDocument::Compact));
        // Jobs already accepted exist on the server, so their replies are printed under a heading
        // before the error report; the remaining languages are not sent.
        if (!succeeded(response)) {
            if (!replies.isEmpty()) {
                errorStream << "Submitted before this one:\n";
                errorStream.flush();
                printReply(QJsonDocument(replies).toJson(QJsonDocument::Compact));
            }
            return reportSubmitError(response, baseUrl);
        }
        const QJsonObject reply = replyObject(response.body);
        replies.append(reply);
        // Missing or non-string ids become empty strings.
        jobs.append({textMember(reply, "job_id"), textMember(reply, "mode_id")});
    }
    if (!wait) {
        printReply(QJsonDocument(replies).toJson(QJsonDocument::Compact));
        return 0;
    }
    int status = 0;
    // A failing job does not stop the rest; status keeps only the first non-zero result.
    for (const SubmittedJob &submitted : jobs) {
        QJsonObject job;
        ApiResponse result;
        int jobStatus = waitForJob(baseUrl, apiKey, submitted.jobId, submitted.modeId, job, result);
        if (jobStatus == 0)
            jobStatus = saveJobResult(submitted.jobId, result, job, QString());
        if (status == 0)
            status = jobStatus;
    }
    return status;
}

} // namespace kyo

/*
 * Follows one job by polling it once a second until it completes, fails or is canceled, and turns
 * each job record into an overwritten progress line and one-time explanations of its waits.
 * waitForJob owns one FollowState and one KeyManagementCache for the whole follow and passes both
 * to explainWaits on every poll. FollowState is how repeated polls of the same wait stay silent,
 * and the cache asks "/session" only when a message first needs it. On completion the last record
 * goes into job and the result is fetched into the same ApiResponse.
 */
#include "commands/job_following.h"

#include "commands/api_error_reports.h"
#include "commands/job_texts.h"
#include "commands/poll_sleeper.h"
#include "commands/reply_members.h"
#include "commands/response_status.h"
#include "commands/track_views.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QJsonValue>
#include <QUrl>

namespace kyo {

namespace {

// One poll a second. The sleep comes before each request, including the first one.
constexpr int pollIntervalMs = 1000;
// Appended to the sign-in, device and confirmation messages here. It begins with a space so it can
// follow a sentence directly.
const QString stillFollowing = QStringLiteral(" Ctrl+C stops following it; the job keeps its place.");

// Whether the API belongs to a personal app rather than a server that
// manages keys; asked of "/session" at most once per follow.
class KeyManagementCache
{
public:
    // Only references are kept, so the strings must outlive the cache; waitForJob's parameters do.
    KeyManagementCache(const QString &baseUrl, const QByteArray &apiKey) : baseUrl_(baseUrl), apiKey_(apiKey) {}

    bool lacksKeyManagement()
    {
        // The request is made on the first call only. Any outcome is stored, so a failed request
        // is not repeated during the same follow.
        if (answer_ == Answer::NotAsked) {
            const ApiResponse response =
                sendApiRequest(QStringLiteral("GET"), QUrl(baseUrl_ + QStringLiteral("/session"), QUrl::TolerantMode),
                               apiKey_);
            const QJsonValue value = replyObject(response.body).value(QLatin1String("key_management"));
            // The answer is Yes only for status 200 with a boolean key_management that is false.
            // An error status, a missing member or a non-boolean value all give No.
            answer_ = response.status == 200 && value.isBool() && !value.toBool() ? Answer::Yes : Answer::No;
        }
        return answer_ == Answer::Yes;
    }

private:
    enum class Answer { NotAsked, No, Yes };
    const QString &baseUrl_;
    const QByteArray &apiKey_;
    Answer answer_ = Answer::NotAsked;
};

// Builds the confirmation message for one of four reasons. Callers fold any other reason into
// "confirmation", which falls through to the last return.
QString confirmationText(const QString &reason, const QString &jobId, bool personalApp)
{
    if (reason == QLatin1String("signed_out"))
        return signedOutWaitText(jobId, personalApp);
    // Used only by the "unconfirmed" case. It builds "%1" twice, so for job 7 the text reads "job
    // 7 again … kyo api retry 7".
    const QString retry = QStringLiteral("Kyo tries job %1 again by itself (kyo api retry %1 tries now).").arg(jobId);
    if (reason == QLatin1String("keyring"))
        return personalApp
            ? QStringLiteral("The keyring that keeps your Kyo sign-in on this computer is still locked. Job %1 "
                             "starts by itself once it's unlocked, or once you confirm it's you in Kyo.")
                  .arg(jobId)
            : QStringLiteral("The keyring that keeps the server's sign-in is still locked. Job %1 starts by itself "
                             "once it's unlocked, or once the server is confirmed again (the dashboard's This "
                             "server's Kyo account).")
                  .arg(jobId);
    if (reason == QLatin1String("unconfirmed"))
        return (personalApp ? QStringLiteral("Kyo couldn't confirm who you are. Your sign-in is kept, and there is "
                                             "nothing to confirm: ")
                            : QStringLiteral("Kyo couldn't confirm the server's sign-in. It is kept, and there is "
                                             "nothing to confirm: "))
            + retry;
    // The default case covers the "confirmation" reason and any other text passed in.
    return personalApp
        ? QStringLiteral("Kyo Cloud waits for you to confirm it's you. Confirm it's you in Kyo, on its Account page, "
                         "and job %1 starts by itself.")
              .arg(jobId)
        : QStringLiteral("Kyo Cloud waits for the server to be confirmed. Its saved Kyo account is kept. Confirm it "
                         "in the dashboard (This server's Kyo account), or run kyo-cli login on the server, and job "
                         "%1 starts by itself.")
              .arg(jobId);
}

// What one follow has already said, so that each wait is explained once.
struct FollowState {
    // Seeded with the mode the job was submitted with. An empty value means the first mode_id seen
    // is recorded without a message.
    QString knownMode;
    bool trackChoiceShown = false;
    bool fileChoiceShown = false;
    bool cloudBusyShown = false;
    // The armed flags allow one message per stretch of a stage. The flag is cleared after the
    // message and set again as soon as a poll shows another stage.
    bool connectionArmed = true;
    bool cloudAnswerArmed = true;
    // The last allowance and device messages shown. A message is repeated only when its full text
    // changes.
    QString lastAllowanceText;
    QString lastDeviceText;
    // Read together with memoryKeyKnown. The memory message repeats when the key changes, or after
    // memoryKeyKnown has been reset.
    QString lastMemoryKey;
    bool memoryKeyKnown = false;
    QString lastConfirmationReason;
    bool confirmationKnown = false;
};

// Starts with a newline so that the message leaves the progress line, which has no newline of its
// own.
void writeMessage(const QString &text)
{
    errorStream << "\n" << text << "\n";
    errorStream.flush();
}

// For example, reason "free_graphics_memory" with needed_gb 6 gives "free_graphics_memory/6.0". A
// missing or non-number needed_gb counts as 0.0, so two waits that differ only in free_gb share a
// key.
QString memoryKey(const QJsonObject &job)
{
    const QJsonObject wait = objectMember(job, "memory_wait");
    const QJsonValue needed = wait.value(QLatin1String("needed_gb"));
    return textMember(wait, "reason") + QLatin1Char('/')
        + QString::number(needed.isDouble() ? needed.toDouble() : 0.0, 'f', 1);
}

// Checks one job record against every kind of wait and writes only what this follow hasn't said
// yet, recording what it said in state. The checks are independent, so one record can produce
// several messages.
void explainWaits(const QJsonObject &job, const QString &jobId, FollowState &state, KeyManagementCache &keys)
{
    const QString status = textMember(job, "status");
    const QString stage = textMember(job, "stage");
    const bool queued = status == QLatin1String("queued");

    // The track and subtitle-file choices are shown once per follow. They are never re-armed, even
    // if the stage comes back.
    if (queued && stage == QLatin1String("waiting_for_track_choice") && !state.trackChoiceShown) {
        errorStream << "\n";
        errorStream.flush();
        renderTrackChoice(job);
        state.trackChoiceShown = true;
    }
    if (queued && stage == QLatin1String("waiting_for_subtitle_file_choice") && !state.fileChoiceShown) {
        errorStream << "\n";
        errorStream.flush();
        renderSubtitleFileChoice(job);
        state.fileChoiceShown = true;
    }
    // The busy-cloud notice is likewise shown once per follow.
    if (stage == QLatin1String("waiting_for_cloud") && !state.cloudBusyShown) {
        writeMessage(QStringLiteral("Kyo Cloud is busy right now. The job waits and tries again shortly. "
                                    "To stop it: kyo-cli cancel ")
                     + jobId);
        state.cloudBusyShown = true;
    }
    if (stage == QLatin1String("waiting_for_connection")) {
        if (state.connectionArmed)
            writeMessage(QStringLiteral("Kyo can't reach Kyo Cloud right now. The job keeps checking and goes on "
                                        "by itself once the connection is back. To stop it: kyo-cli cancel ")
                         + jobId);
        state.connectionArmed = false;
    } else {
        state.connectionArmed = true;
    }
    const QString mode = textMember(job, "mode_id");
    if (!mode.isEmpty()) {
        // Reports only a change between two non-empty modes, for example from the submitted "fast"
        // to "accurate".
        if (!state.knownMode.isEmpty() && state.knownMode != mode)
            writeMessage(QStringLiteral("Kyo Cloud mode %1 isn't available right now, so the job uses %2 instead.")
                             .arg(cleanDisplayText(state.knownMode), cleanDisplayText(mode)));
        state.knownMode = mode;
    }
    if (queued && stage == QLatin1String("waiting_for_allowance")) {
        // A signed-out allowance wait uses the sign-in text and may query "/session". Any other
        // allowance reason uses allowanceWaitText, whose text changes when, for example, the state
        // becomes "resuming".
        const QString text = textMember(objectMember(job, "allowance_wait"), "reason") == QLatin1String("signed_out")
            ? signedOutWaitText(cleanDisplayText(jobId), keys.lacksKeyManagement()) + stillFollowing
            : allowanceWaitText(job);
        // An empty text is neither written nor remembered.
        if (!text.isEmpty() && text != state.lastAllowanceText) {
            state.lastAllowanceText = text;
            writeMessage(text);
        }
    }
    if (queued && stage == QLatin1String("waiting_for_device")) {
        // A device wait with no local_failure text writes nothing. The period is added so that the
        // reason reads as a sentence before "Job".
        QString reason = cleanDisplayText(textMember(job, "local_failure")).trimmed();
        if (!reason.isEmpty()) {
            if (!reason.endsWith(QLatin1Char('.')))
                reason += QLatin1Char('.');
            // The job id shown here comes from the record's job_id, not from the followed jobId.
            const QString text =
                QStringLiteral("Waiting for one of your computers: this server can't run it. %1 Job %2 starts on "
                               "the first of your computers that takes it.")
                    .arg(reason, cleanDisplayText(textMember(job, "job_id")))
                + stillFollowing;
            if (text != state.lastDeviceText) {
                state.lastDeviceText = text;
                writeMessage(text);
            }
        }
    }
    if (queued && stage == QLatin1String("local_memory_busy")) {
        const QString key = memoryKey(job);
        // A new key, such as a larger needed_gb, brings the message back.
        if (!state.memoryKeyKnown || key != state.lastMemoryKey) {
            state.lastMemoryKey = key;
            state.memoryKeyKnown = true;
            writeMessage(memoryWaitText(job));
        }
    } else if (status == QLatin1String("running") && stage != QLatin1String("local_memory_busy")) {
        state.memoryKeyKnown = false;
    }
    const QJsonObject confirmation = objectMember(job, "confirmation_wait");
    const QString confirmationState = textMember(confirmation, "state");
    // The "resuming" and "trying" states are skipped and also reset confirmationKnown, so the same
    // reason is announced again if the wait comes back afterwards.
    if ((queued || status == QLatin1String("running")) && stage == QLatin1String("waiting_for_confirmation")
        && confirmationState != QLatin1String("resuming") && confirmationState != QLatin1String("trying")) {
        QString reason = textMember(confirmation, "reason");
        // Unknown reasons collapse into "confirmation", so they all share one message and do not
        // count as changes between each other.
        if (reason != QLatin1String("signed_out") && reason != QLatin1String("keyring")
            && reason != QLatin1String("unconfirmed"))
            reason = QStringLiteral("confirmation");
        if (!state.confirmationKnown || reason != state.lastConfirmationReason) {
            state.lastConfirmationReason = reason;
            state.confirmationKnown = true;
            writeMessage(confirmationText(reason, cleanDisplayText(jobId), keys.lacksKeyManagement())
                         + stillFollowing);
        }
    } else {
        state.confirmationKnown = false;
    }
    if (stage == QLatin1String("waiting_for_cloud_answer")) {
        if (state.cloudAnswerArmed)
            writeMessage(QStringLiteral("Kyo can't get what it needs from Kyo Cloud yet. The job keeps checking and "
                                        "goes on by itself. To stop it: kyo-cli cancel ")
                         + jobId);
        state.cloudAnswerArmed = false;
    } else {
        state.cloudAnswerArmed = true;
    }
}

// Writes a blank line after the progress line, then the outcome sentence if jobOutcomeText has
// one.
void writeOutcome(const QJsonObject &job)
{
    errorStream << "\n";
    const QString outcome = jobOutcomeText(job);
    if (!outcome.isEmpty())
        errorStream << outcome << "\n";
    errorStream.flush();
}

} // namespace

QString jobProgressText(const QJsonObject &job)
{
    // For example, status "running" with progress 40 and duration_seconds 3725 gives "running  40%
    // 1:02:05".
    QString text = QStringLiteral("%1  %2%").arg(cleanDisplayText(textMember(job, "status")),
                                                  QString::number(jsonNumber(job, "progress")));
    const QJsonValue duration = job.value(QLatin1String("duration_seconds"));
    // The duration is shown only while the job runs and only when it is a number of zero or more.
    if (textMember(job, "status") == QLatin1String("running") && duration.isDouble() && duration.toDouble() >= 0)
        text += QStringLiteral("  %1").arg(durationText(secondsToMilliseconds(duration.toDouble())));
    return text;
}

int waitForJob(const QString &baseUrl, const QByteArray &apiKey, const QString &jobId, const QString &modeId,
               QJsonObject &job, ApiResponse &result)
{
    // Exit code 3 means the server accepted the request but returned no job id; nothing is polled.
    if (jobId.isEmpty()) {
        errorStream << "Kyo accepted the request but did not return a job id.\n";
        errorStream.flush();
        return 3;
    }
    const QString shownId = cleanDisplayText(jobId);
    errorStream << "Job " << shownId << " queued. Waiting for completion...\n";
    errorStream.flush();

    // The id is percent-encoded for the path, while shownId is cleaned for display.
    const QString jobUrl = baseUrl + QStringLiteral("/jobs/") + percentEncoded(jobId);
    FollowState state;
    state.knownMode = modeId;
    KeyManagementCache keys(baseUrl, apiKey);
    for (;;) {
        pollSleep(pollIntervalMs);
        sendApiRequest(result, QStringLiteral("GET"), QUrl(jobUrl, QUrl::TolerantMode), apiKey);
        // Any unsuccessful poll ends the follow with reportHttpError's code. A poll is not
        // retried.
        if (!succeeded(result))
            return reportHttpError(result, baseUrl);
        const QJsonObject record = replyObject(result.body);
        // "\r" returns to the start of the terminal line. Padding to 28 characters overwrites
        // leftovers of a longer earlier line, for example when "running  99%  12:04" becomes
        // "completed  100%".
        errorStream << "\r" << jobProgressText(record).leftJustified(28, QLatin1Char(' '));
        errorStream.flush();
        // Runs before the status checks, so the final record's waits are explained ahead of its
        // outcome.
        explainWaits(record, shownId, state, keys);

        const QString status = textMember(record, "status");
        if (status == QLatin1String("completed")) {
            writeOutcome(record);
            const qint64 leftOut = jsonNumber(record, "translation_lines_left_out");
            // One line gives "(1 line)" and three give "(3 lines)". Zero, or a missing count,
            // writes nothing.
            if (leftOut >= 1)
                errorStream << QStringLiteral("A few lines couldn't be translated, so they were left out (%1).")
                                   .arg(leftOut == 1 ? QStringLiteral("1 line")
                                                     : QStringLiteral("%1 lines").arg(leftOut))
                            << "\n";
            if (record.value(QLatin1String("speech_coverage_incomplete")).toBool())
                errorStream << "Kyo could make subtitles for only part of the speech in this video, so some "
                               "lines are missing.\n";
            errorStream.flush();
            // job is assigned before the result request, so the caller has the record even when
            // fetching the result fails.
            job = record;
            // This overwrites result with the result download, which is the body the caller then
            // saves.
            sendResultRequest(result, QUrl(jobUrl + QStringLiteral("/result"), QUrl::TolerantMode), apiKey);
            if (!succeeded(result))
                return reportHttpError(result, baseUrl);
            return 0;
        }
        // A failed or canceled job prints its record's body and repeats any choice it needs, then
        // returns 6. Any other status keeps polling.
        if (status == QLatin1String("failed") || status == QLatin1String("canceled")) {
            writeOutcome(record);
            printReply(result.body);
            const QString code = textMember(record, "error_code");
            if (code == QLatin1String("track_choice_required"))
                renderTrackChoice(record);
            if (code == QLatin1String("subtitle_file_choice_required"))
                renderSubtitleFileChoice(record);
            return 6;
        }
    }
}

} // namespace kyo

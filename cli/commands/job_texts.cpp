/*
 * Builds the user-facing sentences about a job: waits for allowance, memory or sign-in, its
 * outcome, durations and relative times. Numbers come from job records as seconds, become whole
 * milliseconds through secondsToMilliseconds, and are shown by durationText. Dates are parsed as
 * ISO 8601 with milliseconds; a text that doesn't parse gives no date or relative time.
 */
#include "commands/job_texts.h"

#include "commands/reply_members.h"
#include "frontend/command_line.h"

#include <QDateTime>
#include <QTimeZone>

#include <cmath>

namespace kyo {

namespace {

// Ends the allowance message that is not about credit. It starts with a space so it can follow a
// sentence directly.
const char *const keepsPlace = " Ctrl+C stops following it; the job keeps its place.";

// A number member of zero or more, in milliseconds.
bool millisecondsMember(const QJsonObject &job, const char *name, qint64 &milliseconds)
{
    const QJsonValue value = job.value(QLatin1String(name));
    // The comparison is written as !(value >= 0), so NaN is rejected along with negative numbers;
    // infinity is rejected separately.
    if (!value.isDouble() || !(value.toDouble() >= 0) || !std::isfinite(value.toDouble()))
        return false;
    milliseconds = secondsToMilliseconds(value.toDouble());
    return true;
}

bool parseDateTime(const QString &text, QDateTime &moment)
{
    // Accepts ISO 8601 text with optional milliseconds and an offset, after trimming surrounding
    // spaces.
    moment = QDateTime::fromString(text.trimmed(), Qt::ISODateWithMs);
    return moment.isValid();
}

// "2026-03-01 09:00 UTC+02:00" in the machine's local time.
QString resetTimeText(const QDateTime &moment)
{
    const QDateTime local = moment.toLocalTime();
    QString text = local.toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral(" UTC");
    // The offset is in seconds. For example, -16200 gives 270 minutes and "UTC-04:30". An offset
    // of zero leaves a plain "UTC".
    const int offset = local.offsetFromUtc();
    if (offset != 0) {
        const int minutes = std::abs(offset) / 60;
        text += QStringLiteral("%1%2:%3")
                    .arg(offset < 0 ? QStringLiteral("-") : QStringLiteral("+"))
                    .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                    .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    }
    return text;
}

QString jobIdOf(const QJsonObject &job)
{
    return cleanDisplayText(textMember(job, "job_id"));
}

} // namespace

qint64 secondsToMilliseconds(double seconds)
{
    // Rounds to the nearest millisecond, so 2.5 s gives 2500 and 0.0004 s gives 0. NaN and values
    // beyond about ±9.2e18 ms give 0 and never overflow qint64.
    const double milliseconds = std::round(seconds * 1000.0);
    if (!(milliseconds < 9.2e18 && milliseconds > -9.2e18))
        return 0;
    return qint64(milliseconds);
}

QString durationText(qint64 milliseconds)
{
    const qint64 seconds = milliseconds / 1000;
    // Under an hour the format is "m:ss", so 754000 ms gives "12:34". From an hour on it is
    // "h:mm:ss", so 3725000 ms gives "1:02:05". Milliseconds are truncated.
    if (milliseconds < 3600000)
        return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(seconds / 3600)
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

bool secondsSince(const QString &isoDateTime, qint64 &seconds)
{
    QDateTime moment;
    if (!parseDateTime(isoDateTime, moment))
        return false;
    // Positive for moments in the past and negative for future ones. An unparsable text leaves
    // seconds unchanged and returns false.
    seconds = moment.secsTo(QDateTime::currentDateTimeUtc());
    return true;
}

QString signedOutWaitText(const QString &jobId, bool personalApp)
{
    const QString text = personalApp
        ? QStringLiteral("Nobody is signed in to Kyo on this computer any more. Job %1 starts by itself once you "
                         "sign in to the same Kyo account again (with another account, retry it).")
        : QStringLiteral("The server isn't connected to its Kyo account any more. Job %1 starts by itself once "
                         "the same account is connected again (with another account, retry it).");
    return text.arg(jobId);
}

QString allowanceWaitText(const QJsonObject &job)
{
    const QJsonObject wait = objectMember(job, "allowance_wait");
    const QString jobId = jobIdOf(job);
    // A resuming wait has its own text regardless of reason or length class.
    if (textMember(wait, "state") == QLatin1String("resuming"))
        return QStringLiteral("Kyo Cloud has room again. Job %1 starts after the ones that waited before it.").arg(jobId);
    const QString lengthClass = textMember(wait, "length_class");
    if (textMember(wait, "reason") == QLatin1String("credit")) {
        QString headline = QStringLiteral("Your Kyo Cloud credit is used up.");
        if (lengthClass == QLatin1String("micro"))
            headline = QStringLiteral("Your Kyo Cloud credit for videos under 15 minutes is used up.");
        else if (lengthClass == QLatin1String("standard"))
            headline = QStringLiteral("Your Kyo Cloud credit for videos of 15 minutes or more is used up.");
        return QStringLiteral("Waiting for Kyo Cloud credit. %1 Job %2 waits and starts by itself once you add credit "
                              "with a plan or a top-up. After adding it, `kyo api retry %2` asks Kyo Cloud right "
                              "away. Ctrl+C stops following it; the job keeps its place.")
            .arg(headline, jobId);
    }
    QString text = QStringLiteral("Your Kyo Cloud allowance is used up.");
    // The daily-video code takes precedence over the length class when choosing the headline.
    if (textMember(wait, "code") == QLatin1String("cloud_daily_video_limit_reached"))
        text = QStringLiteral("Today's Kyo Cloud videos are used up.");
    else if (lengthClass == QLatin1String("micro"))
        text = QStringLiteral("Your Kyo Cloud allowance for videos under 15 minutes is used up.");
    else if (lengthClass == QLatin1String("standard"))
        text = QStringLiteral("Your Kyo Cloud allowance for videos of 15 minutes or more is used up.");
    QDateTime resetsAt;
    // Gives the reset time when resets_at parses, and otherwise only promises to start when there
    // is room.
    if (parseDateTime(textMember(wait, "resets_at"), resetsAt)) {
        text += QStringLiteral(" Job %1 waits and starts by itself when it resets at %2, or sooner if Kyo Cloud has "
                               "room again.")
                    .arg(jobId, resetTimeText(resetsAt));
    } else {
        text += QStringLiteral(" Job %1 waits and starts by itself as soon as Kyo Cloud has room again.").arg(jobId);
    }
    text += QStringLiteral(" Run `kyo api retry %1` to ask Kyo Cloud now (after a top-up, for example).").arg(jobId);
    return text + QLatin1String(keepsPlace);
}

QString memoryWaitText(const QJsonObject &job)
{
    const QJsonObject wait = objectMember(job, "memory_wait");
    const bool graphics = textMember(wait, "reason") == QLatin1String("free_graphics_memory");
    auto amount = [&wait](const char *name) {
        const QJsonValue value = wait.value(QLatin1String(name));
        // An amount that is missing, negative or not finite is left out rather than shown as a
        // number.
        if (!value.isDouble() || !(value.toDouble() >= 0) || !std::isfinite(value.toDouble()))
            return QString();
        return QString::number(value.toDouble(), 'f', 1) + QStringLiteral(" GB");
    };
    const QString freeAmount = amount("free_gb");
    const QString neededAmount = amount("needed_gb");
    QString detail;
    // Without a needed amount no detail is given, even when the free amount is known.
    if (!neededAmount.isEmpty()) {
        detail = freeAmount.isEmpty() ? QStringLiteral(": %1 needed").arg(neededAmount)
                                      : QStringLiteral(": %1 free, %2 needed").arg(freeAmount, neededAmount);
    }
    return QStringLiteral("Waiting for %1%2. %3 Job %4 starts by itself once enough is free. Ctrl+C stops following "
                          "it; the job keeps its place.")
        .arg(graphics ? QStringLiteral("free graphics memory") : QStringLiteral("free memory"), detail,
             graphics ? QStringLiteral("Close other programs that use the graphics card, or stop another job.")
                      : QStringLiteral("Close other programs, or stop another job."),
             jobIdOf(job));
}

QString jobOutcomeText(const QJsonObject &job)
{
    const QString status = textMember(job, "status");
    qint64 duration = 0;
    qint64 queue = 0;
    const bool hasDuration = millisecondsMember(job, "duration_seconds", duration);
    const bool hasQueue = millisecondsMember(job, "queue_seconds", queue);
    QString sentence;
    // With a duration, only the three ending states get a sentence; "running", for example,
    // returns empty. The queue time is added only from one second on, so "Completed in 1:05
    // (waited 0:30 in the queue)".
    if (hasDuration) {
        if (status == QLatin1String("completed"))
            sentence = QStringLiteral("Completed in %1");
        else if (status == QLatin1String("failed"))
            sentence = QStringLiteral("Failed after %1");
        else if (status == QLatin1String("canceled"))
            sentence = QStringLiteral("Canceled after %1");
        if (sentence.isEmpty())
            return {};
        sentence = sentence.arg(durationText(duration));
        if (hasQueue && queue >= 1000)
            sentence += QStringLiteral(" (waited %1 in the queue)").arg(durationText(queue));
    } else if (hasQueue && (status == QLatin1String("failed") || status == QLatin1String("canceled"))) {
        sentence = QStringLiteral("%1 before it started, after %2 in the queue")
                       .arg(status == QLatin1String("failed") ? QStringLiteral("Failed") : QStringLiteral("Canceled"),
                            durationText(queue));
    } else {
        return {};
    }
    return sentence + QLatin1Char('.');
}

QString relativeTimeText(const QString &isoDateTime)
{
    qint64 seconds = 0;
    if (!secondsSince(isoDateTime, seconds))
        return {};
    // Anything under a minute, including future times, is "just now".
    if (seconds < 60)
        return QStringLiteral("just now");
    // Counts are truncated, so 7200 s gives "2 hours ago", 90 s gives "1 minute ago", and 200000 s
    // gives "2 days ago".
    qint64 number = seconds / 86400;
    QString unit = QStringLiteral("day");
    if (seconds < 3600) {
        number = seconds / 60;
        unit = QStringLiteral("minute");
    } else if (seconds < 86400) {
        number = seconds / 3600;
        unit = QStringLiteral("hour");
    }
    return QStringLiteral("%1 %2%3 ago").arg(QString::number(number), unit,
                                             number == 1 ? QString() : QStringLiteral("s"));
}

} // namespace kyo

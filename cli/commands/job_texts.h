// Sentences about a followed job: why a queued job waits, how an ended job
// ended, durations and relative times. Pure functions of their arguments
// and the clock; nothing is printed here.
#pragma once

#include <QJsonObject>
#include <QString>

namespace kyo {

// jobId is already cleaned; personalApp: the job's Kyo is the app on this
// computer rather than a server.
QString signedOutWaitText(const QString &jobId, bool personalApp);
QString allowanceWaitText(const QJsonObject &job);
QString memoryWaitText(const QJsonObject &job);
// Empty when the job did not end or nothing is known about its times.
QString jobOutcomeText(const QJsonObject &job);
// "just now", "5 minutes ago", ...; empty for a text that is no date-time.
QString relativeTimeText(const QString &isoDateTime);

// "0:07", "12:34", "1:02:03" for a count of milliseconds.
QString durationText(qint64 milliseconds);
// Seconds times 1000, rounded half away from zero.
qint64 secondsToMilliseconds(double seconds);
// Whole seconds from an ISO 8601 date-time to now (UTC); false when the text
// is no date-time (one without an offset counts as local time).
bool secondsSince(const QString &isoDateTime, qint64 &seconds);

} // namespace kyo

// Following one job on the server until it ends, with its progress line and
// the explanations of its waits; a completed job's result is fetched.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace kyo {

struct ApiResponse;

// Polls "/jobs/" + jobId once a second. Returns 0 when the job completed and
// its result was fetched into result (job then holds the last job record),
// 6 when it failed or was canceled, 3 for an empty job id, else the status
// of reportHttpError for the failed request.
int waitForJob(const QString &baseUrl, const QByteArray &apiKey, const QString &jobId,
               const QString &modeId, QJsonObject &job, ApiResponse &result);

// The progress line's text for a job record ("running  40%  1:02:05").
QString jobProgressText(const QJsonObject &job);

} // namespace kyo

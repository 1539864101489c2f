// The JSON bodies of the one-time-code sign-in and the join-request record.
#pragma once

#include <QString>
#include <QVariantMap>

namespace kyo {

struct SignInRequest {
    QString emailAddress;
    QString installationId;
    QString challengeId;
    QString code;
    QString appVersion;
};

// Body of POST /otp-challenges.
QVariantMap challengeRequestBody(const SignInRequest &request);
// Body of POST /otp-verifications.
QVariantMap verificationRequestBody(const SignInRequest &request);
// The account a join request went to, as kept in person/joinRequestAccount.
QVariantMap joinRequestAccountRecord(const QVariantMap &joinRequest);
// Milliseconds since the Unix epoch of an ISO 8601 date and time; 0 when the
// text does not parse.
qint64 isoDateTimeMsecs(const QString &text);

// A map as one compact JSON object.
QByteArray compactJson(const QVariantMap &map);

} // namespace kyo

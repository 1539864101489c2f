/*
 * Builds the JSON bodies of the challenge and verification requests and turns a join-request reply
 * into the record kept in settings. It also converts ISO-8601 timestamps to epoch milliseconds.
 */
#include "account/sign_in_bodies.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace kyo {

namespace {

QString installationIdField(const QString &id)
{
    // Trimmed and upper-cased, so the id goes out in one form whatever case it was stored in.
    return id.trimmed().toUpper();
}

} // namespace

QVariantMap challengeRequestBody(const SignInRequest &request)
{
    return {{QStringLiteral("email_address"), request.emailAddress.trimmed()},
            {QStringLiteral("installation_id"), installationIdField(request.installationId)},
            {QStringLiteral("platform"), QStringLiteral("linux")},
            {QStringLiteral("issue_person_credential"), true}};
}

QVariantMap verificationRequestBody(const SignInRequest &request)
{
    // app_version is capped at 64 characters.
    QVariantMap body{{QStringLiteral("email_address"), request.emailAddress.trimmed()},
                     {QStringLiteral("code"), request.code.trimmed()},
                     {QStringLiteral("platform"), QStringLiteral("linux")},
                     {QStringLiteral("app_version"), request.appVersion.trimmed().left(64)},
                     {QStringLiteral("installation_id"), installationIdField(request.installationId)},
                     {QStringLiteral("issue_person_credential"), true}};
    if (!request.challengeId.trimmed().isEmpty())
        body.insert(QStringLiteral("challenge_id"), request.challengeId);
    return body;
}

QVariantMap joinRequestAccountRecord(const QVariantMap &joinRequest)
{
    // Missing fields become empty strings, and a missing or unparsable expires_at becomes 0.
    return {{QStringLiteral("accountDisplayName"), joinRequest.value(QStringLiteral("account_display_name")).toString()},
            {QStringLiteral("ownerEmailMasked"),
             joinRequest.value(QStringLiteral("account_owner_email_masked")).toString()},
            {QStringLiteral("expiresAtMs"),
             isoDateTimeMsecs(joinRequest.value(QStringLiteral("expires_at")).toString())}};
}

qint64 isoDateTimeMsecs(const QString &text)
{
    // Accepts T or a space between date and time, up to nine fraction digits, and Z, ±HH:MM or
    // ±HHMM; text without a zone is read as UTC.
    static const QRegularExpression pattern(QStringLiteral(
        "^(\\d{4}-\\d{2}-\\d{2})[T ](\\d{2}:\\d{2}:\\d{2})(?:\\.(\\d{1,9}))?(Z|[+-]\\d{2}:?\\d{2})?$"));
    const QRegularExpressionMatch match = pattern.match(text.trimmed());
    if (!match.hasMatch())
        return 0;
    const QDateTime instant = QDateTime::fromString(
        match.captured(1) + QLatin1Char('T') + match.captured(2) + QLatin1Char('Z'), Qt::ISODate);
    // Impossible dates such as month 13 match the pattern but fail here and return 0.
    if (!instant.isValid())
        return 0;
    qint64 offsetSeconds = 0;
    const QString zone = match.captured(4);
    if (!zone.isEmpty() && zone != QLatin1String("Z")) {
        const QString digits = QString(zone).remove(QLatin1Char(':'));
        // For "+05:30" or "+0530" the digits are 0530, giving 5*3600 + 30*60 = 19800 seconds,
        // subtracted below to reach UTC.
        offsetSeconds = digits.mid(1, 2).toLongLong() * 3600 + digits.mid(3, 2).toLongLong() * 60;
        if (zone.startsWith(QLatin1Char('-')))
            offsetSeconds = -offsetSeconds;
    }
    qint64 fraction = 0;
    if (const QString digits = match.captured(3); !digits.isEmpty())
        fraction = (digits + QStringLiteral("00")).left(3).toLongLong();
    return instant.toMSecsSinceEpoch() + fraction - offsetSeconds * 1000;
}

QByteArray compactJson(const QVariantMap &map)
{
    return QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
}

} // namespace kyo

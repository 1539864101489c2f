/*
 * Reads the account service's reply maps: whether a person is named, the issued credential, the
 * address to show and the wait a rate limit asks for. It also writes the signed-in person into
 * QSettings. Text fields are trimmed before they are tested or stored. storeSignedInPerson and
 * issuedPersonCredential both first call replyNamesPerson, so a reply lacking a person id or
 * address yields neither settings nor a credential.
 */
#include "account/account_replies.h"

#include "account/account_constants.h"
#include "frontend/command_line.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <limits>

namespace kyo {

QVariantMap replyMap(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object().toVariantMap();
}

namespace {

QString trimmedText(const QVariantMap &map, const char *name)
{
    return map.value(QLatin1String(name)).toString().trimmed();
}

} // namespace

bool accountChoiceRequired(const QVariantMap &reply)
{
    return reply.value(QStringLiteral("account_choice_required")).toBool();
}

bool replyNamesPerson(const QVariantMap &reply)
{
    const QVariantMap person = reply.value(QStringLiteral("person")).toMap();
    // A value that is blank after trimming counts as absent.
    return !trimmedText(person, "person_id").isEmpty() && !trimmedText(person, "email_address").isEmpty();
}

QByteArray issuedPersonCredential(const QVariantMap &reply)
{
    if (!replyNamesPerson(reply))
        return {};
    const QString token =
        reply.value(QStringLiteral("person_credential")).toMap().value(QStringLiteral("token")).toString();
    // Built once: the prefix, escaped so its "." is literal, then exactly 43 URL-safe base64
    // characters, anchored at both ends. That makes 48 characters, the length hasCredentialForm
    // checks.
    static const QRegularExpression form(
        QStringLiteral("\\A%1[A-Za-z0-9_-]{43}\\z")
            .arg(QRegularExpression::escape(QLatin1String(account::personCredentialPrefix))));
    // The token is not trimmed, so a token with surrounding spaces is refused.
    return form.match(token).hasMatch() ? token.toLatin1() : QByteArray();
}

// The person's own address wins. The member address is used only when the reply's role is
// "member"; otherwise the top-level email_address is returned, which may be empty.
QString signedInEmailAddress(const QVariantMap &reply)
{
    const QString own = trimmedText(reply.value(QStringLiteral("person")).toMap(), "email_address");
    if (!own.isEmpty())
        return own;
    const QString member = trimmedText(reply, "member_email_address");
    if (trimmedText(reply, "account_role") == QLatin1String("member") && !member.isEmpty())
        return member;
    return trimmedText(reply, "email_address");
}

bool storeSignedInPerson(QSettings &settings, const QVariantMap &reply)
{
    if (!replyNamesPerson(reply))
        return false;
    const QVariantMap person = reply.value(QStringLiteral("person")).toMap();
    settings.setValue(QStringLiteral("person/id"), trimmedText(person, "person_id"));
    settings.setValue(QStringLiteral("person/email"), trimmedText(person, "email_address"));
    // Role and account id are written even when empty, replacing any older values.
    settings.setValue(QStringLiteral("person/role"), trimmedText(person, "account_role"));
    settings.setValue(QStringLiteral("person/accountId"), trimmedText(person, "account_id"));
    const QString credentialId =
        trimmedText(reply.value(QStringLiteral("person_credential")).toMap(), "credential_id");
    // A credential id without the kpc_ prefix is skipped, leaving any earlier stored id in place.
    if (credentialId.startsWith(QLatin1String(account::personCredentialIdPrefix)))
        settings.setValue(QStringLiteral("person/credentialId"), credentialId);
    // Memberships are replaced only when the reply has the key; an empty list stores "[]".
    if (reply.contains(QStringLiteral("account_memberships")))
        settings.setValue(QStringLiteral("person/memberships"),
                          accountMembershipsJson(reply.value(QStringLiteral("account_memberships")).toList()));
    // An empty top-level address leaves the stored record address as it was.
    const QString recordEmail = trimmedText(reply, "email_address");
    if (!recordEmail.isEmpty())
        settings.setValue(QStringLiteral("account/recordEmail"), recordEmail);
    return true;
}

// Keeps only the six listed fields of each membership, copying each field only when present.
QByteArray accountMembershipsJson(const QVariantList &memberships)
{
    static const char *const kept[] = {"account_id",         "account_role",
                                       "account_display_name", "account_owner_email_masked",
                                       "owner_review",       "is_current"};
    QJsonArray array;
    for (const QVariant &element : memberships) {
        const QVariantMap map = element.toMap();
        const QVariant accountId = map.value(QStringLiteral("account_id"));
        // Entries whose account_id is not a non-empty string are dropped; a numeric id such as 7
        // is dropped too.
        if (accountId.typeId() != QMetaType::QString || accountId.toString().isEmpty())
            continue;
        QJsonObject object;
        for (const char *name : kept) {
            const QString key = QLatin1String(name);
            if (map.contains(key))
                object.insert(key, QJsonValue::fromVariant(map.value(key)));
        }
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Compact);
}

// The header wins when it is a whole number from 1 to the 32-bit maximum: "120" gives 120, while
// "0" or a date falls through to the body.
int retryAfterSeconds(const QByteArray &retryAfterHeader, const QVariantMap &detail)
{
    bool ok = false;
    const qlonglong header = QString::fromLatin1(retryAfterHeader.trimmed()).toLongLong(&ok, 10);
    if (ok && header > 0 && header <= std::numeric_limits<qint32>::max())
        return int(header);
    // a number only (not a text or a boolean), read with the range check:
    // a value no 64-bit integer holds is no wait
    const QJsonValue wait = QJsonValue::fromVariant(detail.value(QStringLiteral("retry_after")));
    // A string or boolean retry_after gives no wait.
    if (!wait.isDouble())
        return 0;
    // Clamped into the int range: -5 becomes 0, and anything above 2147483647 becomes 2147483647.
    return int(std::clamp<qint64>(jsonNumberValue(wait), 0, std::numeric_limits<qint32>::max()));
}

} // namespace kyo

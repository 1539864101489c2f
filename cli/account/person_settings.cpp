/*
 * Reads and writes the signed-in person's keys in a QSettings; an account counts as signed in when
 * person/id is non-blank after trimming. None of these helpers call sync, so the caller decides
 * when changes reach the file.
 */
#include "account/person_settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace kyo {

// Built once on first call; clearPersonSettings removes the keys in this order.
const QStringList &personSettingsKeys()
{
    static const QStringList keys{
        QStringLiteral("person/id"),          QStringLiteral("person/email"),
        QStringLiteral("person/accountId"),   QStringLiteral("person/role"),
        QStringLiteral("person/credentialId"), QStringLiteral("person/memberships"),
        QStringLiteral("person/issueUnavailableUntil"), QStringLiteral("person/joinRequestId"),
        QStringLiteral("person/joinRequestAccount"), QStringLiteral("account/recordEmail")};
    return keys;
}

void clearPersonSettings(QSettings &settings)
{
    for (const QString &key : personSettingsKeys())
        settings.remove(key);
}

bool accountSignedIn(QSettings &settings)
{
    return !settings.value(QStringLiteral("person/id")).toString().trimmed().isEmpty();
}

QString storedPersonEmail(QSettings &settings)
{
    return settings.value(QStringLiteral("person/email")).toString().trimmed();
}

// A blank typed address never matches, even when no email is stored.
bool sameAccountAsPrevious(QSettings &settings, const QString &email)
{
    const QString typed = email.trimmed();
    return !typed.isEmpty() && typed.compare(storedPersonEmail(settings), Qt::CaseInsensitive) == 0;
}

// A blank stored id counts as different even when personId is blank too.
bool storedPersonDiffers(QSettings &settings, const QString &personId)
{
    const QString stored = settings.value(QStringLiteral("person/id")).toString().trimmed();
    return stored.isEmpty() || stored != personId.trimmed();
}

// The account map is stored as compact JSON text rather than as a settings map.
void storeJoinRequest(QSettings &settings, const QString &joinRequestId, const QVariantMap &account)
{
    settings.setValue(QStringLiteral("person/joinRequestId"), joinRequestId);
    settings.setValue(QStringLiteral("person/joinRequestAccount"),
                      QJsonDocument(QJsonObject::fromVariantMap(account)).toJson(QJsonDocument::Compact));
}

} // namespace kyo

// The signed-in person's keys in the shared settings file.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantMap>

class QSettings;

namespace kyo {

// The ten person keys, in the order they are removed.
const QStringList &personSettingsKeys();
void clearPersonSettings(QSettings &settings);

// Whether an account is signed in on this profile: a non-blank person/id.
bool accountSignedIn(QSettings &settings);
// person/email, trimmed.
QString storedPersonEmail(QSettings &settings);
// Whether the typed address is that of the previous sign-in (case ignored).
bool sameAccountAsPrevious(QSettings &settings, const QString &email);
// True when no person id is stored or it differs from personId (trimmed).
bool storedPersonDiffers(QSettings &settings, const QString &personId);
void storeJoinRequest(QSettings &settings, const QString &joinRequestId, const QVariantMap &account);

} // namespace kyo

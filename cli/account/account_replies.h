// Readers of the account service's replies, each taken as a reply map (the
// body's JSON object converted to a map of names to values).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

class QSettings;

namespace kyo {

// The body's JSON object as a map; empty when the body is not an object.
QVariantMap replyMap(const QByteArray &body);

bool accountChoiceRequired(const QVariantMap &reply);
// Whether the reply names a person: a non-blank person id and e-mail address.
bool replyNamesPerson(const QVariantMap &reply);
// The issued person credential as Latin-1 bytes, or empty bytes.
QByteArray issuedPersonCredential(const QVariantMap &reply);
QString signedInEmailAddress(const QVariantMap &reply);
// Writes the signed-in person's keys; false (nothing written) when the reply
// names no person.
bool storeSignedInPerson(QSettings &settings, const QVariantMap &reply);
QByteArray accountMembershipsJson(const QVariantList &memberships);
// The wait a rate-limited reply asks for, in seconds (0 or more).
int retryAfterSeconds(const QByteArray &retryAfterHeader, const QVariantMap &detail);

} // namespace kyo

/*
 * Adapts the credential-store backend to the desktop keyring. Each key becomes the account of an
 * entry under fixed credential schema and service names, and every read, write and remove is a
 * bounded secret-service call with the class's time-out.
 */
#include "account/secret_service_backend.h"

#include "account/account_constants.h"
#include "account/secret_service.h"

namespace kyo {

namespace {

KyoSecretService::Entry credentialEntry(const QString &key)
{
    return {QByteArray(account::personCredentialSchema), QByteArray(account::personCredentialService), key.toUtf8()};
}

} // namespace

QByteArray LibsecretBackend::read(const QString &key)
{
    return read(key, nullptr);
}

QByteArray LibsecretBackend::read(const QString &key, bool *answered)
{
    const QByteArray value = KyoSecretService::read(credentialEntry(key), timeoutMs, answered);
    // Values longer than largestValue bytes are discarded: a 300-byte value reads as empty, while
    // *answered keeps what the keyring call set.
    return value.size() > largestValue ? QByteArray() : value;
}

bool LibsecretBackend::write(const QString &key, const QByteArray &value)
{
    return KyoSecretService::write(credentialEntry(key), QByteArray(account::personCredentialLabel), value, timeoutMs);
}

bool LibsecretBackend::remove(const QString &key)
{
    return KyoSecretService::remove(credentialEntry(key), timeoutMs);
}

} // namespace kyo

/*
 * Checks the keys and values a credential store accepts: keys normalised to a short upper-case
 * character set, values of the exact person-credential form.
 */
#include "account/credential_backend.h"

#include "account/account_constants.h"

namespace kyo {

namespace {

bool isUrlSafeBase64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

} // namespace

QString normalizedEntryKey(const QString &key)
{
    // Case is folded before the check, so "abc-1" becomes "ABC-1"; the 128 limit counts characters
    // after trimming.
    const QString normal = key.trimmed().toUpper();
    if (normal.isEmpty() || normal.size() > 128)
        return {};
    for (const QChar c : normal) {
        const char16_t u = c.unicode();
        if (!((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_'))
            return {};
    }
    return normal;
}

bool hasCredentialForm(const QByteArray &value)
{
    const QByteArray prefix(account::personCredentialPrefix);
    // The prefix counts toward the 48, leaving 43 characters for the loop to check.
    if (value.size() != 48 || !value.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < value.size(); ++i) {
        if (!isUrlSafeBase64(value.at(i)))
            return false;
    }
    return true;
}

} // namespace kyo

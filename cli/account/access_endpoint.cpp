/*
 * Resolves the account service's access endpoint and decides how requests to it are handled. The
 * base URL comes from KYO_ACCESS_ENDPOINT or the built-in default, and it is accepted only as
 * https, or as http on a loopback host. accessCredentialPolicy strips the query and trailing
 * slashes from a path, splits it into segments and returns the kind of the first table row that
 * matches both segments and method. revocationSettled sorts an answer to a revocation into final
 * or still owed.
 */
#include "account/access_endpoint.h"

#include "account/account_constants.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QStringList>
#include <QUrl>

namespace kyo {

QString accessEndpointUrl()
{
    // A variable that is unset or holds only whitespace falls back to the default.
    QString url = qEnvironmentVariable("KYO_ACCESS_ENDPOINT").trimmed();
    if (url.isEmpty())
        url = QLatin1String(account::defaultAccessEndpoint);
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    return url;
}

namespace {

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace

QString accessEndpointProblem(const QString &url)
{
    // A URL that fails strict parsing or has no host is refused whatever its scheme; the scheme is
    // lowercased, so HTTPS passes.
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (parsed.isValid() && !parsed.host().isEmpty()) {
        if (scheme == QLatin1String("https"))
            return {};
        if (scheme == QLatin1String("http") && isLoopbackHost(parsed.host()))
            return {};
    }
    return QStringLiteral("Kyo won't use the account endpoint %1: it must be an https address "
                          "(http only on this machine's loopback address). Check KYO_ACCESS_ENDPOINT.")
        .arg(url);
}

namespace {

// A row matches when the first segment, the segment count and any required second or third segment
// are equal and the method is one of its methods.
struct PolicyRow {
    const char *first;      // first segment, or the whole path when wholePath
    int segments;           // 0 for whole-path rows
    const char *second;     // required second segment, or nullptr
    const char *third;      // required third segment, or nullptr
    const char *methods[2]; // one or two methods
    int kind;
    bool wholePath = false;
};

// Rows are tried in order, and the first match wins. "/lanterna-libraries" gives 1 for GET and 4
// for POST; "/device-sessions/peer-check" with PATCH fails the peer-check row on method, then
// matches the next row, which has no required second segment, giving 1.
const PolicyRow policyRows[] = {
    {"device-sessions", 1, nullptr, nullptr, {"POST", nullptr}, 1},
    {"device-sessions", 2, "peer-check", nullptr, {"POST", nullptr}, 1},
    {"device-sessions", 2, nullptr, nullptr, {"PATCH", "DELETE"}, 1},
    {"device-sessions", 3, "by-installation", nullptr, {"DELETE", nullptr}, 5},
    {"device-sessions", 3, nullptr, "stream-seats", {"POST", "DELETE"}, 3},
    {"device-key", 1, nullptr, nullptr, {"PUT", nullptr}, 3},
    {"watch-guests", 1, nullptr, nullptr, {"POST", nullptr}, 3},
    {"watch-guests", 2, nullptr, nullptr, {"DELETE", nullptr}, 3},
    {"lanterna-guest-streams", 1, nullptr, nullptr, {"POST", nullptr}, 3},
    {"lanterna-guest-streams", 2, nullptr, nullptr, {"PATCH", "DELETE"}, 3},
    {"lanterna-libraries", 1, nullptr, nullptr, {"GET", nullptr}, 1},
    {"lanterna-libraries", 1, nullptr, nullptr, {"POST", nullptr}, 4},
    {"lanterna-libraries", 2, nullptr, nullptr, {"DELETE", nullptr}, 4},
    {"person-credentials", 2, "current", nullptr, {"DELETE", nullptr}, 2},
    {"person-credentials", 3, "by-installation", nullptr, {"DELETE", nullptr}, 4},
    {"account-join-requests", 2, nullptr, nullptr, {"GET", nullptr}, 3},
    {"account-context-switches", 1, nullptr, nullptr, {"POST", nullptr}, 3},
    {"account-people", 1, nullptr, nullptr, {"GET", nullptr}, 4},
    {"account-join-request-decisions", 1, nullptr, nullptr, {"POST", nullptr}, 4},
    {"account-members", 1, nullptr, nullptr, {"GET", nullptr}, 4},
    {"account-members", 2, nullptr, nullptr, {"DELETE", nullptr}, 4},
    {"account-member-reviews", 1, nullptr, nullptr, {"POST", nullptr}, 4},
    {"account-member-invitations", 1, nullptr, nullptr, {"GET", "POST"}, 4},
    {"account-member-invitations", 2, nullptr, nullptr, {"DELETE", nullptr}, 4},
    {"device-pins", 1, nullptr, nullptr, {"GET", "POST"}, 4},
    {"device-pins", 2, nullptr, nullptr, {"DELETE", nullptr}, 6},
    {"profile-name-updates", 1, nullptr, nullptr, {"POST", nullptr}, 5},
    {"email-change-requests", 1, nullptr, nullptr, {"POST", nullptr}, 5},
    {"email-change-verifications", 1, nullptr, nullptr, {"POST", nullptr}, 5},
    {"account-merge-requests", 1, nullptr, nullptr, {"POST", nullptr}, 5},
    {"account-merge-verifications", 1, nullptr, nullptr, {"POST", nullptr}, 5},
    {"account-change-cancellations", 1, nullptr, nullptr, {"POST", nullptr}, 5},
    {"account-state-requests", 1, nullptr, nullptr, {"POST", nullptr}, 6},
    {"account-state-updates", 1, nullptr, nullptr, {"POST", nullptr}, 6},
    {"usage-sessions", 1, nullptr, nullptr, {"POST", nullptr}, 6},
    {"trakt-token-exchanges", 1, nullptr, nullptr, {"POST", nullptr}, 6},
    {"/intercom/messenger-jwts", 0, nullptr, nullptr, {"POST", nullptr}, 6, true},
    {"/discourse-sso/sessions", 0, nullptr, nullptr, {"POST", nullptr}, 6, true},
    {"/tv-pairing-claims", 0, nullptr, nullptr, {"POST", nullptr}, 7, true},
};

// The comparison is case-sensitive, so "post" matches no row.
bool methodMatches(const PolicyRow &row, const QString &method)
{
    for (const char *candidate : row.methods) {
        if (candidate && method == QLatin1String(candidate))
            return true;
    }
    return false;
}

bool segmentsMatch(const PolicyRow &row, const QStringList &segments)
{
    // segments has to be non-empty; accessCredentialPolicy returns before the table when it is
    // empty.
    if (segments.first() != QLatin1String(row.first) || segments.size() != row.segments)
        return false;
    if (row.second && segments.value(1) != QLatin1String(row.second))
        return false;
    if (row.third && segments.value(2) != QLatin1String(row.third))
        return false;
    return true;
}

} // namespace

int accessCredentialPolicy(const QString &path, const QString &method)
{
    // The query is cut and trailing slashes are dropped, keeping a lone "/": "/device-key/?x=1"
    // becomes "/device-key", one segment.
    QString normal = path;
    if (const qsizetype query = normal.indexOf(QLatin1Char('?')); query >= 0)
        normal.truncate(query);
    while (normal.size() > 1 && normal.endsWith(QLatin1Char('/')))
        normal.chop(1);
    // Empty parts are skipped, so "//device-key" still gives one segment, while whole-path rows
    // compare the full string and do not match a doubled slash.
    const QStringList segments = normal.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return 0;
    for (const PolicyRow &row : policyRows) {
        if (row.wholePath) {
            if (normal == QLatin1String(row.first) && methodMatches(row, method))
                return row.kind;
            continue;
        }
        if (segments.first() != QLatin1String(row.first))
            continue;
        if (segmentsMatch(row, segments) && methodMatches(row, method))
            return row.kind;
    }
    // 0 means no row matched; policyCarriesCredential treats it like 7, with no person credential.
    return 0;
}

ApiResponse sendAccessRequest(const QString &method, const QString &pathAndQuery, const QByteArray &key,
                              const QByteArray &body, const HeaderList &headers)
{
    // The base URL and pathAndQuery are joined as text, so pathAndQuery needs its own leading "/"
    // to give one separator.
    return sendApiRequest(method, QUrl(accessEndpointUrl() + pathAndQuery, QUrl::TolerantMode), key, body, headers);
}

bool revocationSettled(const ApiResponse &response)
{
    const int status = response.status;
    // A 2xx settles only with an empty body or one that parses as JSON: 204 with nothing settles,
    // while 200 with the bare text ok does not.
    if (status >= 200 && status <= 299) {
        if (response.body.trimmed().isEmpty())
            return true;
        QJsonParseError error{};
        QJsonDocument::fromJson(response.body, &error);
        return error.error == QJsonParseError::NoError;
    }
    // Any other 4xx is final; 0, 3xx, 5xx, 408 and 429 leave the revocation owed.
    return status >= 400 && status <= 499 && status != 408 && status != 429;
}

} // namespace kyo

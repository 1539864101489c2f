/*
 * Turns a failed account-service reply into the one line shown to the user.
 * accountServiceErrorText asks accountServiceMessage for the service's message and error code. It
 * then lets accountServiceCodeText replace that message with fixed wording for known codes,
 * passing it the wait found by retryAfterSeconds. A message that only repeats the status's HTTP
 * reason phrase counts as empty, so the fallback with the status is shown instead. Fixed wording
 * goes through QCoreApplication::translate, under the KyoAccountService context unless another is
 * given.
 */
#include "account/account_errors.h"

#include "account/account_replies.h"
#include "frontend/api_request.h"
#include "frontend/command_line.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace kyo {

namespace {

// Without an installed translation for the context, QCoreApplication::translate hands back the
// source text unchanged.
QString translated(const char *text, const char *context = "KyoAccountService")
{
    return QCoreApplication::translate(context, text);
}

struct ReasonPhrase {
    int status;
    const char *phrase;
};

// A status may sit in several rows, one per accepted wording (413 has three), and a message
// matches when it equals any row of its status.
const ReasonPhrase reasonPhrases[] = {
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Request Entity Too Large"},
    {413, "Content Too Large"}, {413, "Payload Too Large"}, {414, "Request-URI Too Long"},
    {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
    {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a Teapot"},
    {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {422, "Unprocessable Content"},
    {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"},
    {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
    {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
    {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
};

// The status must match as well as the words, so "Not Found" with status 500 still counts as a
// real message, while "not found" with 404 does not, since case is ignored.
bool isReasonPhrase(const QString &message, int status)
{
    for (const ReasonPhrase &row : reasonPhrases) {
        if (row.status == status && message.compare(QLatin1String(row.phrase), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// A message worth showing: not empty and not the status's own reason phrase.
bool usable(const QString &message, int status)
{
    return !message.isEmpty() && !isReasonPhrase(message, status);
}

// Minutes and seconds under an hour, hours from an hour up, with only the first part unpadded: 75
// gives "1:15", and 3725 gives "1:02:05" (3725/3600 = 1, 3725/60 % 60 = 2, 3725 % 60 = 5).
QString waitText(int seconds)
{
    const auto two = [](int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); };
    if (seconds < 3600)
        return QStringLiteral("%1:%2").arg(seconds / 60).arg(two(seconds % 60));
    return QStringLiteral("%1:%2:%3").arg(seconds / 3600).arg(two(seconds / 60 % 60)).arg(two(seconds % 60));
}

// A zero or negative wait picks the wording without a time, so no text ever reads "Try again in
// 0:00".
QString rateLimitText(const char *withWait, const char *withoutWait, int waitSeconds)
{
    if (waitSeconds <= 0)
        return translated(withoutWait);
    return translated(withWait).arg(waitText(waitSeconds));
}

} // namespace

QString accountUnreachableText()
{
    return translated("Kyo couldn\u2019t reach your Kyo account. Check your connection and try again.");
}

// Unlike the other texts here, this one is not passed through translation and already ends with a
// newline.
QString releaseNotKeptText()
{
    return QStringLiteral("Kyo couldn't keep it to tell your Kyo account later, so your Kyo account may still list "
                          "this machine.\n");
}

QString accountServiceErrorText(const ApiResponse &response, const QString &fallback)
{
    QString code;
    // The code is a side result; a message is chosen even when the code later replaces it.
    const QString message = accountServiceMessage(response.body, response.status, fallback, &code);
    // A body that is not a JSON object, or has no detail object, gives an empty map, leaving only
    // the Retry-After header for the wait.
    const QVariantMap detail = QJsonDocument::fromJson(response.body)
                                   .object()
                                   .value(QStringLiteral("detail"))
                                   .toObject()
                                   .toVariantMap();
    // An unknown or empty code gives empty text, and only then is the service's own message used.
    const QString codeText = accountServiceCodeText(code, retryAfterSeconds(response.retryAfter, detail));
    // The service's own words are shown cleaned of control characters.
    return codeText.isEmpty() ? cleanDisplayText(message) : codeText;
}

// Lookup order: the detail object's message and then its error_code; a detail string; a detail
// list of validation errors; error.message; a top-level message. After these comes the fallback
// with the status, or the unreachable text.
QString accountServiceMessage(const QByteArray &body, int status, const QString &fallback, QString *code)
{
    // Cleared first, so a caller's variable never keeps a code from an earlier call when this body
    // carries none.
    if (code)
        code->clear();
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonValue detail = object.value(QStringLiteral("detail"));
        if (detail.isObject()) {
            const QJsonObject detailObject = detail.toObject();
            // Trimmed but left in its case; accountServiceCodeText compares every code but
            // ACCOUNT_SUSPENDED case-sensitively.
            const QString errorCode = detailObject.value(QStringLiteral("error_code")).toString().trimmed();
            if (code)
                *code = errorCode;
            const QString message = detailObject.value(QStringLiteral("message")).toString().trimmed();
            if (usable(message, status))
                return message;
            // With an empty or reason-phrase message, the code stands in as the message. A detail
            // object with neither falls through to the error and message lookups below.
            if (!errorCode.isEmpty())
                return errorCode;
        } else if (detail.isString()) {
            const QString message = detail.toString().trimmed();
            if (usable(message, status))
                return message;
        } else if (detail.isArray()) {
            // A list is taken as validation errors. The code becomes validation_error, and the
            // error and message fields are never consulted.
            if (code)
                *code = QStringLiteral("validation_error");
            for (const QJsonValue &element : detail.toArray()) {
                const QJsonArray location = element.toObject().value(QStringLiteral("loc")).toArray();
                // The last element of loc names the field. Only an email_address field gets its
                // own wording; any other list returns the fallback alone, without the HTTP status.
                if (!location.isEmpty()
                    && location.last().toVariant().toString() == QLatin1String("email_address"))
                    return translated("Check the email address and try again.");
            }
            return fallback;
        }
        const QJsonValue error = object.value(QStringLiteral("error"));
        if (error.isObject()) {
            const QString message = error.toObject().value(QStringLiteral("message")).toString().trimmed();
            if (usable(message, status))
                return message;
        }
        const QString message = object.value(QStringLiteral("message")).toString().trimmed();
        if (usable(message, status))
            return message;
    }
    // A positive status yields the fallback followed by " (HTTP 502)", for example; a status of 0
    // or less gets the unreachable text.
    if (status > 0)
        return QStringLiteral("%1 (HTTP %2)").arg(fallback).arg(status);
    return accountUnreachableText();
}

// Any code not listed, including an empty one, gives empty text. Only ACCOUNT_SUSPENDED is matched
// regardless of case, and its text comes from the OnboardingScreen context.
QString accountServiceCodeText(const QString &code, int waitSeconds)
{
    if (code == QLatin1String("DISPOSABLE_EMAIL"))
        return translated("This looks like a temporary email address. Please use one you\u2019ll keep.");
    if (code == QLatin1String("INVALID_EMAIL_DOMAIN"))
        return translated("Kyo couldn\u2019t confirm that this address can receive email. Check the part after @ "
                          "and try again.");
    if (code == QLatin1String("OTP_DEVICE_RATE_LIMITED"))
        return rateLimitText("You\u2019ve asked for several codes in a short time. Try again in %1.",
                             "You\u2019ve asked for several codes in a short time. Try again in a few minutes.",
                             waitSeconds);
    // Both limits share wording, and the wait is shown only when it is positive.
    if (code == QLatin1String("OTP_EMAIL_RATE_LIMITED") || code == QLatin1String("OTP_NETWORK_RATE_LIMITED"))
        return rateLimitText("Too many codes were asked for in a short time. Try again in %1.",
                             "Too many codes were asked for in a short time. Try again in a few minutes.",
                             waitSeconds);
    if (code == QLatin1String("OTP_INSTALLATION_MISMATCH"))
        return translated("This code was requested on another device. Request a new code on this one.");
    if (code == QLatin1String("OTP_NOT_FOR_CREDENTIAL"))
        return translated("This code can\u2019t confirm who you are. Request a new code.");
    if (code.compare(QLatin1String("ACCOUNT_SUSPENDED"), Qt::CaseInsensitive) == 0)
        return translated("This Kyo account is suspended. Please contact support.", "OnboardingScreen");
    return {};
}

} // namespace kyo

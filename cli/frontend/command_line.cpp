/*
 * Parses command words and turns API replies into text fit for a terminal. Usage errors go to
 * errorStream and give exit code 2. Positional arguments skip options, and also the word after
 * each option that takes a value. A JSON reply is either read into an object or re-indented with
 * control and format characters escaped. Any other body loses its control and bidirectional
 * characters before printReply writes it to outputStream.
 */
#include "frontend/command_line.h"

#include "frontend/api_request.h"
#include "frontend/cli_streams.h"

#include <QChar>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QVariant>

#include <cmath>
#include <unistd.h>

namespace kyo {

// Prints the message as UTF-8 on standard error, flushed at once, and returns 2, the usage-error
// exit code.
int reportUsageError(const QByteArray &message)
{
    errorStream << QString::fromUtf8(message) << "\n";
    errorStream.flush();
    return 2;
}

int reportUsage(const QString &text)
{
    errorStream << "Usage: " << text << "\n";
    errorStream.flush();
    return 2;
}

// Returns the word after the first occurrence of name. The result is empty when name is missing or
// is the last word, so {"--port"} gives an empty string.
QString optionValue(const QStringList &words, const QString &name)
{
    const qsizetype index = words.indexOf(name);
    if (index < 0 || index + 1 >= words.size())
        return {};
    return words.at(index + 1);
}

// Options whose next word is their value; the list is built on the first call and shared after
// that.
const QStringList &valueTakingOptions()
{
    static const QStringList options{
        QStringLiteral("--url"),    QStringLiteral("--port"),   QStringLiteral("--folder"),
        QStringLiteral("--arr-folder"), QStringLiteral("--name"), QStringLiteral("--language"),
        QStringLiteral("--output"), QStringLiteral("--target"), QStringLiteral("--run-on"),
        QStringLiteral("--audio"),  QStringLiteral("--address"), QStringLiteral("--held")};
    return options;
}

QStringList positionalArguments(const QStringList &words)
{
    return positionalArguments(words, valueTakingOptions());
}

// Drops any word starting with "--", and also the word after it when it is in valueOptions. For
// example {"add","--name","x","y"} gives {"add","y"}. A single "-" still counts as positional.
QStringList positionalArguments(const QStringList &words, const QStringList &valueOptions)
{
    QStringList result;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        if (word.startsWith(QLatin1String("--"))) {
            if (valueOptions.contains(word))
                ++i;
            continue;
        }
        result.append(word);
    }
    return result;
}

// Accepts "default", "ask", "none" (only when allowNone is set) or a non-negative decimal integer,
// ignoring case and surrounding space. On false, out is left unchanged. For example " 3 " stores
// the number 3 and "-1" is refused.
bool trackChoiceValue(const QString &text, bool allowNone, QJsonValue &out)
{
    const QString choice = text.trimmed().toLower();
    if (choice == QLatin1String("default") || choice == QLatin1String("ask")) {
        out = QJsonValue(choice);
        return true;
    }
    if (choice == QLatin1String("none")) {
        if (!allowNone)
            return false;
        out = QJsonValue(choice);
        return true;
    }
    bool ok = false;
    const int number = choice.toInt(&ok, 10);
    if (!ok || number < 0)
        return false;
    out = QJsonValue(number);
    return true;
}

qint64 jsonNumber(const QJsonObject &object, const char *name)
{
    return jsonNumberValue(object.value(QLatin1String(name)));
}

// Anything that is not a number reads as 0. Values that convert to a 64-bit integer variant come
// back exactly. Others go through double and are truncated toward zero, so 2.9 gives 2.
qint64 jsonNumberValue(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const QVariant variant = value.toVariant();
    if (variant.metaType().id() == QMetaType::LongLong)
        return variant.toLongLong();
    const double number = value.toDouble();
    // Only values that fit a signed 64-bit integer convert; anything else
    // (infinity, NaN, too large) reads as 0.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        return 0;
    return static_cast<qint64>(number);
}

// Percent-encodes the UTF-8 bytes of everything but unreserved characters, so "a b" becomes
// "a%20b".
QString percentEncoded(const QString &text)
{
    return QString::fromLatin1(text.toUtf8().toPercentEncoding());
}

// Drops C0 and C1 control characters (line breaks among them) and format characters, then trims
// surrounding white space.
QString cleanDisplayText(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F))
            continue;
        if (ch.category() == QChar::Other_Format)
            continue;
        result.append(ch);
    }
    return result.trimmed();
}

// Keeps two thirds of limit from the start and the rest, minus one, from the end, with an ellipsis
// between. Each side gives up one unit rather than split a surrogate pair. For example limit 10
// keeps 6 + "…" + 3 characters.
QString shortenedForDisplay(const QString &text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    qsizetype head = limit * 2 / 3;
    qsizetype tail = limit - head - 1;
    if (head > 0 && text.at(head - 1).isHighSurrogate())
        --head;
    if (tail > 0 && text.at(text.size() - tail).isLowSurrogate())
        --tail;
    return text.left(head) + QChar(0x2026) + text.right(tail);
}

namespace {

// Covers the Arabic letter mark, the left-to-right and right-to-left marks, embeddings, overrides
// and isolates, all of which can reorder how text appears.
bool isBidiControl(char32_t cp)
{
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E)
        || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

// Unlike cleanDisplayText, this keeps tabs and line breaks and trims nothing, while other control
// characters and bidi controls are removed.
QString cleanTerminalText(const QString &text)
{
    QString result;
    result.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (unit < 0x20 && unit != u'\t' && unit != u'\n')
            continue;
        if (unit >= 0x7F && unit <= 0x9F)
            continue;
        if (isBidiControl(unit))
            continue;
        result.append(ch);
    }
    return result;
}

QByteArray escapeJsonForTerminal(const QByteArray &json)
{
    const QString text = QString::fromUtf8(json);
    QString result;
    result.reserve(text.size());
    auto escapeUnit = [&result](char16_t unit) {
        result.append(QStringLiteral("\\u%1").arg(unsigned(unit), 4, 16, QLatin1Char('0')));
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        char32_t cp = ch.unicode();
        // A high surrogate counts as a pair only when a low one follows; a lone surrogate is
        // judged by its own unit.
        const bool pair = ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        if (pair)
            cp = QChar::surrogateToUcs4(ch, text.at(i + 1));
        const bool escape = (cp < 0x20 && cp != u'\n') || (cp >= 0x7F && cp <= 0x9F)
            || QChar::category(cp) == QChar::Other_Format;
        if (escape) {
            escapeUnit(ch.unicode());
            if (pair)
                escapeUnit(text.at(i + 1).unicode());
        } else {
            result.append(ch);
            if (pair)
                result.append(text.at(i + 1));
        }
        // Steps past the low surrogate already written or escaped.
        if (pair)
            ++i;
    }
    return result.toUtf8();
}

// Returns an empty object when the body is not valid JSON or its top level is not an object, so
// callers can read fields without checking first.
QJsonObject replyObject(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object();
}

QJsonObject replyObject(const ApiResponse &response)
{
    return replyObject(response.body);
}

// A valid JSON object or array comes back indented and escaped. Any other body is cleaned for the
// terminal, with a newline added when it is empty or lacks a final one.
QString replyText(const QByteArray &body)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error == QJsonParseError::NoError && (document.isObject() || document.isArray()))
        return QString::fromUtf8(escapeJsonForTerminal(document.toJson(QJsonDocument::Indented)));
    QString text = cleanTerminalText(QString::fromUtf8(body));
    if (text.isEmpty() || !text.endsWith(QLatin1Char('\n')))
        text.append(QLatin1Char('\n'));
    return text;
}

void printReply(const QByteArray &body)
{
    outputStream << replyText(body);
    outputStream.flush();
}

// True only when standard input and standard output are both terminals.
bool stdioIsTerminal()
{
    if (!::isatty(STDIN_FILENO))
        return false;
    return ::isatty(STDOUT_FILENO) != 0;
}

} // namespace kyo

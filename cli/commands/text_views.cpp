/*
 * Turns members of server replies into the short texts and aligned columns the command line
 * prints, and reads --folder and --arr-folder pairs from the command words into a JSON array. The
 * functions share no state and read members through textMember, flagMember and objectMember.
 * Names, paths, codes and versions from replies go through cleanDisplayText before they are shown.
 * printFolderLines is the one function that writes to outputStream itself; the others return
 * strings or fill the caller's values.
 */
#include "commands/text_views.h"

#include "commands/job_texts.h"
#include "commands/reply_members.h"
#include "frontend/api_request.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <cmath>

namespace kyo {

// Any kind other than radarr, an empty one included, reads as Sonarr; arrItemWord splits the kinds
// the same way.
QString arrAppName(const QString &kind)
{
    return kind == QLatin1String("radarr") ? QStringLiteral("Radarr") : QStringLiteral("Sonarr");
}

QString arrItemWord(const QString &kind)
{
    return kind == QLatin1String("radarr") ? QStringLiteral("movie") : QStringLiteral("episode");
}

QString connectionStateWord(const QJsonObject &connection)
{
    const QString status = textMember(connection, "status");
    if (status == QLatin1String("connected"))
        return QStringLiteral("Connected");
    if (status == QLatin1String("paused"))
        return QStringLiteral("Paused");
    if (status == QLatin1String("needs_attention"))
        return QStringLiteral("Needs attention");
    if (status == QLatin1String("waiting_for_test"))
        return QStringLiteral("Waiting for %1's test").arg(arrAppName(textMember(connection, "kind")));
    return cleanDisplayText(status);
}

QString folderMappingText(const QJsonObject &mapping)
{
    const QString kyo = cleanDisplayText(textMember(mapping, "kyo"));
    const QString arr = cleanDisplayText(textMember(mapping, "arr"));
    // A missing arr path, or one equal to the Kyo path, shows only the Kyo path; otherwise both
    // are shown, arr path first.
    if (arr.isEmpty() || arr == kyo)
        return kyo;
    return QStringLiteral("%1 -> %2").arg(arr, kyo);
}

QString lastTestText(const QJsonObject &connection)
{
    const QJsonObject test = objectMember(connection, "last_test");
    if (test.isEmpty())
        return QStringLiteral("no test yet");
    QString application = cleanDisplayText(textMember(test, "app"));
    if (application.isEmpty())
        application = arrAppName(textMember(connection, "kind"));
    QString version = cleanDisplayText(textMember(test, "version"));
    // A version with four or more dotted parts keeps the first three, so 4.0.14.2938 shows as
    // 4.0.14.
    const QStringList parts = version.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (parts.size() >= 4)
        version = parts.mid(0, 3).join(QLatin1Char('.'));
    if (!version.isEmpty())
        application += QLatin1Char(' ') + version;
    return QStringLiteral("last test %1 (%2)").arg(relativeTimeText(textMember(test, "at")), application);
}

bool folderPairsFromOptions(const QStringList &words, QJsonArray &folders, QString &error)
{
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString &word = words.at(i);
        const bool kyoFolder = word == QLatin1String("--folder");
        if (!kyoFolder && word != QLatin1String("--arr-folder"))
            continue;
        // A flag at the end of the words, or one followed by another option, has no folder; the
        // ++i below skips the value just used.
        const QString value = i + 1 < words.size() ? words.at(i + 1).trimmed() : QString();
        if (value.isEmpty() || value.startsWith(QLatin1String("--"))) {
            error = word + QStringLiteral(" needs a folder path.");
            return false;
        }
        if (kyoFolder) {
            folders.append(QJsonObject{{QStringLiteral("kyo"), value}});
        } else {
            // --arr-folder sets arr on the latest --folder entry, so a second --arr-folder for the
            // same folder replaces the first.
            if (folders.isEmpty()) {
                error = QStringLiteral("--arr-folder belongs to a --folder: give --folder DIR first.");
                return false;
            }
            QJsonObject last = folders.last().toObject();
            last.insert(QStringLiteral("arr"), value);
            folders.replace(folders.size() - 1, last);
        }
        ++i;
    }
    return true;
}

QString speedTestValueText(const QJsonObject &result, const QString &name)
{
    const QJsonValue member = result.value(name);
    // A missing or non-object member reads as an empty measurement and so shows as Not measured.
    const QJsonObject measurement = member.isObject() ? member.toObject() : QJsonObject();
    const QString text = cleanDisplayText(textMember(measurement, "text"));
    if (!text.isEmpty())
        return flagMember(measurement, "lower_bound") ? text + QStringLiteral(" or faster") : text;
    const QString note = cleanDisplayText(textMember(measurement, "note"));
    return note.isEmpty() ? QStringLiteral("Not measured") : note;
}

QString languageLabel(const QJsonObject &record)
{
    const QString name = cleanDisplayText(textMember(record, "language_name"));
    const QString code = cleanDisplayText(textMember(record, "language_code"));
    // The plain language member is used only when both name and code are empty; a name equal to
    // its code, ignoring case, is shown once, and otherwise the form is "Japanese (ja)".
    if (name.isEmpty() && code.isEmpty())
        return cleanDisplayText(textMember(record, "language"));
    if (code.isEmpty())
        return name;
    if (name.isEmpty())
        return code;
    if (name.compare(code, Qt::CaseInsensitive) == 0)
        return name;
    return QStringLiteral("%1 (%2)").arg(name, code);
}

QString requestWaitingTimeText(const QJsonObject &request)
{
    qint64 seconds = 0;
    if (!secondsSince(textMember(request, "asked_at"), seconds))
        return {};
    QString text;
    // Example: 5400 s shows as 90 min, since minutes run to just under two hours; 10800 s shows as
    // 3 h and 200000 s as 2 days. An unreadable asked_at gives an empty text.
    if (seconds < 60)
        text = QStringLiteral("asked just now");
    else if (seconds < 7200)
        text = QStringLiteral("asked %1 min ago").arg(seconds / 60);
    else if (seconds >= 172800)
        text = QStringLiteral("asked %1 days ago").arg(seconds / 86400);
    else
        text = QStringLiteral("asked %1 h ago").arg(seconds / 3600);
    // The note is added only when asking is present and false; a reply without that member adds
    // nothing.
    if (request.contains(QLatin1String("asking")) && !flagMember(request, "asking"))
        text += QStringLiteral("; it isn't asking right now and gets your answer when it is back");
    return QLatin1Char('(') + text + QLatin1Char(')');
}

QString padColumn(const QString &text, int width)
{
    // Pads to the width plus one separating space, so "ab" at width 4 becomes "ab" and three
    // spaces; text as wide as the column or wider gets just one space.
    if (text.size() < width)
        return text + QString(width + 1 - text.size(), QLatin1Char(' '));
    return text + QLatin1Char(' ');
}

QString countText(qint64 count, const QString &singular, const QString &plural)
{
    return QStringLiteral("%1 %2").arg(QString::number(count), count == 1 ? singular : plural);
}

QString andList(const QStringList &texts)
{
    if (texts.size() < 2)
        return texts.isEmpty() ? QString() : texts.first();
    // ["a","b","c"] gives "a, b and c"; a single text is returned as it is, and no texts give an
    // empty string.
    return texts.mid(0, texts.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") + texts.last();
}

QString byteSizeText(double bytes)
{
    double value = bytes > 0 ? bytes : 0;
    // Sizes below 999.5 B are rounded to whole bytes, and negative input shows as 0 B.
    if (value < 999.5)
        return QStringLiteral("%1 B").arg(qint64(std::floor(value + 0.5)));
    static const char *const units[] = {"kB", "MB", "GB", "TB"};
    int divisions = 0;
    // Divides at least once and keeps dividing while the value would round to 1000, so 999600 B
    // reads 1.0 MB rather than 1000 kB and 1500000 B reads 1.5 MB; values of 99.95 and up drop the
    // decimal, as in 250 kB.
    while (divisions < 4 && (divisions == 0 || value >= 999.5)) {
        value /= 1000.0;
        ++divisions;
    }
    const QString number = QString::number(value, 'f', value < 99.95 ? 1 : 0);
    return number + QLatin1Char(' ') + QLatin1String(units[divisions - 1]);
}

void printFolderLines(const QJsonArray &folders)
{
    qsizetype width = 0;
    for (const QJsonValue &entry : folders)
        width = qMax(width, cleanDisplayText(textMember(entry.toObject(), "name")).size());
    for (const QJsonValue &entry : folders) {
        const QJsonObject folder = entry.toObject();
        const QString name = cleanDisplayText(textMember(folder, "name"));
        outputStream << "  " << name << QString(width - name.size(), QLatin1Char(' ')) << "  "
                     << cleanDisplayText(textMember(folder, "path")) << "\n";
    }
}

bool canManageFavorites(const QJsonObject &reply)
{
    // When the reply has a role member, it alone decides and only owner qualifies; the
    // manage_favorites flag is read only when there is no role.
    if (reply.contains(QLatin1String("role")))
        return textMember(reply, "role") == QLatin1String("owner");
    return flagMember(reply, "manage_favorites");
}

QString favoriteNameOfReply(const ApiResponse &response)
{
    return cleanDisplayText(textMember(objectMember(replyObject(response), "favorite"), "name"));
}

QString favoritePath(const QStringList &words)
{
    // The third word is the favorite's name, trimmed and percent-encoded into a single path
    // segment; a missing word is treated as empty.
    return QStringLiteral("/browse/favorites/") + percentEncoded(words.value(2).trimmed());
}

} // namespace kyo

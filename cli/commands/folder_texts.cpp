/*
 * Turns folder and favorite objects from server replies into display text. folderStateText gives a
 * folder's state in words and is reused for the optional state column of printFavoritesList, which
 * prints aligned favorite rows with their "used by" and "moved" notes. favoriteWhoText names who
 * may use a favorite, and printRecentSection writes the recent block. Strings taken from replies
 * here pass through cleanDisplayText, and the print functions leave flushing outputStream to their
 * callers.
 */
#include "commands/folder_texts.h"

#include "commands/reply_members.h"
#include "commands/text_views.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QHash>
#include <QStringList>

namespace kyo {

QString folderStateText(const QJsonObject &folder)
{
    const QString state = textMember(folder, "state");
    // For an "ok" folder, free_bytes and read_only give text such as "<size> free, read-only".
    // With neither, the result is an empty string, which printFavoritesList then leaves out.
    if (state == QLatin1String("ok")) {
        QStringList parts;
        const QJsonValue free = folder.value(QLatin1String("free_bytes"));
        if (free.isDouble())
            parts.append(byteSizeText(free.toDouble()) + QStringLiteral(" free"));
        if (flagMember(folder, "read_only"))
            parts.append(QStringLiteral("read-only"));
        return parts.join(QStringLiteral(", "));
    }
    static const QHash<QString, QString> texts{
        {QStringLiteral("checking"), QStringLiteral("Checking...")},
        {QStringLiteral("missing"), QStringLiteral("Not found")},
        {QStringLiteral("unreadable"), QStringLiteral("No access")},
        {QStringLiteral("unresponsive"), QStringLiteral("Not responding")},
        {QStringLiteral("not_allowed"), QStringLiteral("Not shown")},
        {QStringLiteral("not_a_folder"), QStringLiteral("Not a folder")},
        {QStringLiteral("moved"), QStringLiteral("Moved")},
    };
    // A state not in the table is shown as the cleaned state itself, so "busy" prints as "busy".
    const QString cleaned = cleanDisplayText(state);
    return texts.value(cleaned, cleaned);
}

void printFavoritesList(const QJsonArray &favorites, bool withState, bool mayManage)
{
    // The first pass measures the widest cleaned id and name so the second pass can pad those
    // columns into line. The path comes last and is not padded.
    qsizetype idWidth = 0;
    qsizetype nameWidth = 0;
    for (const QJsonValue &value : favorites) {
        const QJsonObject favorite = value.toObject();
        idWidth = qMax(idWidth, cleanDisplayText(textMember(favorite, "id")).size());
        nameWidth = qMax(nameWidth, cleanDisplayText(textMember(favorite, "name")).size());
    }
    for (const QJsonValue &value : favorites) {
        const QJsonObject favorite = value.toObject();
        const QString id = cleanDisplayText(textMember(favorite, "id"));
        outputStream << "  " << id.leftJustified(idWidth) << "  "
                     << cleanDisplayText(textMember(favorite, "name")).leftJustified(nameWidth) << "  "
                     << cleanDisplayText(textMember(favorite, "path"));
        const QString state = withState ? folderStateText(favorite) : QString();
        if (!state.isEmpty())
            outputStream << "  " << state;
        outputStream << "\n";
        const QJsonValue who = favorite.value(QLatin1String("who"));
        if (who.isObject())
            outputStream << "    used by: " << favoriteWhoText(who.toObject()) << "\n";
        // A favorite counts as moved through either the merged "moved" flag or a "moved" state.
        if (flagMember(favorite, "moved") || textMember(favorite, "state") == QLatin1String("moved")) {
            const QJsonValue usable = favorite.value(QLatin1String("new_place_usable"));
            // Only an explicit false for new_place_usable gives the "can't use" note. A missing
            // value falls through to the follow hints.
            if (usable.isBool() && !usable.toBool())
                outputStream << "    moved: it now leads to a folder members can't use, so they can't use it "
                                "until it leads back to the folder it was saved with\n";
            else if (mayManage)
                outputStream << "    moved: members can't use it until you run kyo api favorites follow " << id
                             << "\n";
            else
                outputStream << "    moved: members can't use it until an owner runs kyo api favorites follow "
                             << id << " on the main server\n";
        }
    }
}

void printRecentSection(const QJsonArray &recent)
{
    outputStream << "Recent\n";
    if (recent.isEmpty())
        outputStream << "  None yet.\n";
    else
        printFolderLines(recent);
}

QString favoriteWhoText(const QJsonObject &who)
{
    // all_members wins over any members list.
    if (flagMember(who, "all_members"))
        return QStringLiteral("All members");
    QStringList names;
    for (const QJsonValue &member : arrayMember(who, "members")) {
        const QString name = cleanDisplayText(member.toString());
        if (!name.isEmpty())
            names.append(name);
    }
    if (names.isEmpty())
        return QStringLiteral("Only owners");
    // Up to three names are joined with andList. With more, the first two are shown plus a count
    // of the rest, so five names give "A, B and 3 more".
    if (names.size() <= 3)
        return andList(names);
    return QStringLiteral("%1, %2 and %3 more").arg(names.at(0), names.at(1), QString::number(names.size() - 2));
}

} // namespace kyo

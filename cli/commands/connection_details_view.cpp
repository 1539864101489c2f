/*
 * Prints one connection and its recent deliveries as text on outputStream. renderConnectionDetails
 * takes the connection object and a separate deliveries reply: a header with the state word,
 * labelled lines aligned to a 15-column label, the folder mappings, the last test, any held-back
 * count, then a Recent list. connectionEventText turns each delivery's status into a short label
 * for that list. The app name and item word come from the connection's kind, so every line speaks
 * of that app's items.
 */
#include "commands/connection_details_view.h"

#include "commands/job_texts.h"
#include "commands/reply_members.h"
#include "commands/text_views.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QHash>
#include <QStringList>

namespace kyo {

namespace {

// Fifteen spaces, the width of "  Folders:     ", so later folder lines line up under the first.
const QString labelIndent(15, QLatin1Char(' '));

// Each value is cleaned for display; a non-string value becomes an empty string and is kept.
QStringList cleanedTexts(const QJsonArray &values)
{
    QStringList texts;
    for (const QJsonValue &value : values)
        texts.append(cleanDisplayText(value.toString()));
    return texts;
}

QString makesText(const QJsonObject &connection)
{
    // Languages are joined first, e.g. ["en", "fr"] gives "en, fr subtitles".
    QStringList parts{cleanedTexts(arrayMember(connection, "languages")).join(QStringLiteral(", "))
                      + QStringLiteral(" subtitles")};
    // Only the value "out" means the output folder; anything else prints as next to each video.
    parts.append(textMember(connection, "output") == QLatin1String("out") ? QStringLiteral("in the output folder")
                                                                          : QStringLiteral("next to each video"));
    // Only "cloud" selects Kyo Cloud; any other target is Kyo Local, and only that case can add
    // the cloud fallback.
    if (textMember(connection, "target") == QLatin1String("cloud")) {
        parts.append(QStringLiteral("Kyo Cloud"));
    } else {
        parts.append(QStringLiteral("Kyo Local"));
        if (flagMember(connection, "fallback_to_cloud"))
            parts.append(QStringLiteral("Kyo Cloud if Kyo Local can't, with a Kyo Cloud plan"));
    }
    QStringList audio;
    // "original" comes before the listed audio languages; the audio part is left out when both are
    // absent, e.g. "en subtitles - next to each video - Kyo Local - audio: original, ja".
    if (flagMember(connection, "prefer_original_audio"))
        audio.append(QStringLiteral("original"));
    audio += cleanedTexts(arrayMember(connection, "audio_language"));
    if (!audio.isEmpty())
        parts.append(QStringLiteral("audio: ") + audio.join(QStringLiteral(", ")));
    return parts.join(QStringLiteral(" - "));
}

QString pluralItems(qint64 count, const QString &item)
{
    // Adds "s" for every count but 1, e.g. 1 gives "1 item" and 3 gives "3 items".
    return QString::number(count) + QLatin1Char(' ') + item + (count == 1 ? QString() : QStringLiteral("s"));
}

} // namespace

QString connectionEventText(const QJsonObject &delivery)
{
    const QString status = textMember(delivery, "status");
    // A tidied delivery is labelled by its event: a rename is Moved, anything else Removed.
    if (status == QLatin1String("tidied"))
        return textMember(delivery, "event") == QLatin1String("rename") ? QStringLiteral("Moved")
                                                                        : QStringLiteral("Removed");
    // Several statuses share one label, e.g. accepted and working both show as Working.
    static const QHash<QString, QString> labels{
        {QStringLiteral("accepted"), QStringLiteral("Working")},
        {QStringLiteral("working"), QStringLiteral("Working")},
        {QStringLiteral("waiting_file"), QStringLiteral("Waiting")},
        {QStringLiteral("waiting_profile"), QStringLiteral("Waiting")},
        {QStringLiteral("done"), QStringLiteral("Done")},
        {QStringLiteral("partly_done"), QStringLiteral("Partly done")},
        {QStringLiteral("skipped"), QStringLiteral("Skipped")},
        {QStringLiteral("needs_folder"), QStringLiteral("Can't find it")},
        {QStringLiteral("outside"), QStringLiteral("Outside")},
        {QStringLiteral("failed"), QStringLiteral("Failed")},
        {QStringLiteral("nothing"), QStringLiteral("Nothing to do")},
        {QStringLiteral("kept"), QStringLiteral("Kept")},
        {QStringLiteral("duplicate"), QStringLiteral("Already done")},
        {QStringLiteral("paused"), QStringLiteral("Paused")},
        {QStringLiteral("wrong_app"), QStringLiteral("Wrong app")},
        {QStringLiteral("too_many"), QStringLiteral("Not taken")},
        {QStringLiteral("caught_up"), QStringLiteral("Found")},
        {QStringLiteral("stopped"), QStringLiteral("Stopped")},
    };
    const auto label = labels.constFind(status);
    // A status missing from the table is shown as sent, cleaned for display.
    return label != labels.constEnd() ? *label : cleanDisplayText(status);
}

void renderConnectionDetails(const QJsonObject &connection, const QJsonObject &deliveries)
{
    const QString id = cleanDisplayText(textMember(connection, "id"));
    const QString kind = textMember(connection, "kind");
    const QString app = arrAppName(kind);
    const QString item = arrItemWord(kind);
    QTextStream &out = outputStream;

    out << cleanDisplayText(textMember(connection, "name")) << " (" << id << ") - " << connectionStateWord(connection)
        << "\n";
    const QString statusMessage = cleanDisplayText(textMember(connection, "status_message"));
    if (!statusMessage.isEmpty())
        out << "  " << statusMessage << "\n";
    if (flagMember(connection, "pinned"))
        out << "  Set where the server starts (KYO_CONNECTIONS): change it there.\n";
    out << "  Address:     " << cleanDisplayText(textMember(connection, "hook_path")) << " on the address " << app
        << " uses to reach this server\n";
    const QString prefix = cleanDisplayText(textMember(connection, "password_prefix"));
    if (!prefix.isEmpty())
        out << "  Password:    " << prefix << " (hidden - kyo api connections password " << id << " makes a new one)\n";
    out << "  Makes:       " << makesText(connection) << "\n";
    // Tidy up shows off only for an explicit boolean false; a missing or non-boolean member shows
    // on.
    const QJsonValue tidyUp = connection.value(QLatin1String("tidy_up"));
    out << "  Tidy up:     "
        << (tidyUp.isBool() && !tidyUp.toBool() ? QStringLiteral("off")
                                                : QStringLiteral("on - Kyo moves or removes its own subtitles after ") + app)
        << "\n";
    bool firstFolder = true;
    for (const QJsonValue &value : arrayMember(connection, "folders")) {
        const QJsonObject folder = value.toObject();
        // The first folder carries the label; the rest start with labelIndent to sit in the same
        // column.
        out << (firstFolder ? QStringLiteral("  Folders:     ") : labelIndent) << cleanDisplayText(textMember(folder, "id"))
            << "  " << folderMappingText(folder);
        if (flagMember(folder, "learned"))
            out << " (learned from the first " << item << ")";
        if (textMember(folder, "status") == QLatin1String("unreachable"))
            out << " - " << cleanDisplayText(textMember(folder, "status_message"));
        out << "\n";
        firstFolder = false;
    }
    // The label already says "Last test", so the 10-character "last test " prefix is cut when
    // present.
    QString lastTest = lastTestText(connection);
    if (lastTest.startsWith(QLatin1String("last test ")))
        lastTest = lastTest.mid(10);
    out << "  Last test:   " << lastTest << "\n";
    if (flagMember(connection, "catching_up"))
        out << "  Looking for " << item << "s Kyo missed...\n";
    const qint64 held = jsonNumber(objectMember(connection, "catch_up_held"), "count");
    // Shown only above 0, with the commands that decide what happens to the held items.
    if (held > 0)
        out << "  Held back:   " << pluralItems(held, item) << " changed while Kyo was off (kyo api connections catch-up "
            << id << " --held make, or --held leave)\n";

    out << "Recent:\n";
    const QJsonArray entries = arrayMember(deliveries, "deliveries");
    // The loop below prints nothing for an empty list, so this line is the only Recent content
    // then.
    if (entries.isEmpty())
        out << "  Nothing yet. Each new " << item << " " << app << " brings in shows up here.\n";
    for (const QJsonValue &value : entries) {
        const QJsonObject delivery = value.toObject();
        // Falls back to the delivery's path when it has no label.
        QString about = cleanDisplayText(textMember(delivery, "label"));
        if (about.isEmpty())
            about = cleanDisplayText(textMember(delivery, "arr_path"));
        out << "  " << cleanDisplayText(textMember(delivery, "id")) << "  "
            << connectionEventText(delivery).leftJustified(13) << " " << about;
        const QString when = relativeTimeText(textMember(delivery, "at"));
        if (!when.isEmpty())
            out << " (" << when << ")";
        out << "\n";
        // Message and hint each get their own line, indented 14 to sit under the label column.
        for (const char *name : {"message", "hint"}) {
            const QString text = cleanDisplayText(textMember(delivery, name));
            if (!text.isEmpty())
                out << QString(14, QLatin1Char(' ')) << text << "\n";
        }
    }
    // Counts notifications not listed above, with singular and plural wording; 0 prints nothing.
    const qint64 ignored = jsonNumber(deliveries, "ignored_count");
    if (ignored == 1)
        out << "  1 other notification from " << app << " wasn't needed.\n";
    else if (ignored > 1)
        out << "  " << ignored << " other notifications from " << app << " weren't needed.\n";
    out.flush();
}

} // namespace kyo

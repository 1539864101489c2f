/*
 * Prints a job reply's audio, subtitle and subtitle-file lists as aligned rows, then, for a job
 * that needs a choice, a line telling the user how to make it. Each row starts with the id and
 * language columns from rowStart and adds a cleaned title, plus codec and channel columns for
 * audio. It ends with comma-joined labels taken from the entry's flags. renderTrackChoice reads
 * track_choice's "needed" list to decide which lists to print and which options to suggest. Lists
 * go to outputStream; the instruction goes to errorStream after outputStream is flushed.
 */
#include "commands/track_views.h"

#include "commands/reply_members.h"
#include "commands/text_views.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QStringList>

namespace kyo {

namespace {

// The row's id and language columns.
QString rowStart(const QJsonObject &record)
{
    // With the header's "padded to N + 1" rule, id 7 takes five characters and any language label
    // takes 23, so every row's title starts in the same column.
    return QStringLiteral("  ") + padColumn(QString::number(wholeNumberMember(record, "id")), 4)
        + padColumn(languageLabel(record), 22);
}

void printRow(const QString &columns, const QStringList &labels)
{
    // An entry with no labels ends right after its padded columns.
    outputStream << columns << labels.join(QStringLiteral(", ")) << "\n";
}

QString channelText(const QJsonObject &track)
{
    // Counts 1 and 2 win over the layout text. A count of 6 or a layout starting "5.1" gives
    // "5.1", so 6 channels with layout "7.1" still reads "5.1". A count of 4 gives "4 channels",
    // and zero or a missing count leaves the column empty.
    const int channels = wholeNumberMember(track, "channels");
    const QString layout = textMember(track, "channel_layout");
    if (channels == 1)
        return QStringLiteral("Mono");
    if (channels == 2)
        return QStringLiteral("Stereo");
    if (channels == 6 || layout.startsWith(QLatin1String("5.1")))
        return QStringLiteral("5.1");
    if (layout.startsWith(QLatin1String("7.1")) || channels == 8)
        return QStringLiteral("7.1");
    if (channels > 0)
        return QStringLiteral("%1 channels").arg(channels);
    return {};
}

bool neededContains(const QJsonArray &needed, const char *word)
{
    // Only string entries can match; any other JSON type in the list is skipped.
    for (const QJsonValue &entry : needed) {
        if (entry.isString() && entry.toString() == QLatin1String(word))
            return true;
    }
    return false;
}

void printInstruction(const QString &text)
{
    // Rows written before the instruction reach the terminal first when both streams share it.
    outputStream.flush();
    errorStream << text;
    errorStream.flush();
}

} // namespace

void renderSubtitleTracks(const QJsonArray &tracks)
{
    outputStream << "Subtitle tracks\n";
    // An empty array still prints the heading, followed by "none".
    if (tracks.isEmpty())
        outputStream << "  none\n";
    for (const QJsonValue &entry : tracks) {
        const QJsonObject track = entry.toObject();
        QStringList labels;
        if (flagMember(track, "default"))
            labels << QStringLiteral("default");
        if (flagMember(track, "forced"))
            labels << QStringLiteral("forced");
        if (flagMember(track, "hearing_impaired"))
            labels << QStringLiteral("SDH");
        if (flagMember(track, "commentary"))
            labels << QStringLiteral("commentary");
        printRow(rowStart(track) + padColumn(cleanDisplayText(textMember(track, "title")), 24), labels);
    }
}

void renderAudioTracks(const QJsonObject &holder)
{
    outputStream << "Audio tracks\n";
    // A missing audio_tracks key is read as an older server; a present but empty array prints
    // "none" instead.
    if (!holder.contains(QLatin1String("audio_tracks"))) {
        outputStream << "  This Kyo server doesn't list audio tracks - update it to choose one.\n";
        return;
    }
    const QJsonArray tracks = arrayMember(holder, "audio_tracks");
    if (tracks.isEmpty())
        outputStream << "  none\n";
    for (const QJsonValue &entry : tracks) {
        const QJsonObject track = entry.toObject();
        QStringList labels;
        if (flagMember(track, "default"))
            labels << QStringLiteral("default");
        if (flagMember(track, "commentary"))
            labels << QStringLiteral("commentary");
        if (flagMember(track, "audio_description"))
            labels << QStringLiteral("audio description");
        // Audio rows add an 8-wide codec column and a 10-wide channel column after the title.
        printRow(rowStart(track) + padColumn(cleanDisplayText(textMember(track, "title")), 24)
                     + padColumn(cleanDisplayText(textMember(track, "codec")), 8) + padColumn(channelText(track), 10),
                 labels);
    }
}

void renderSubtitleFileChoice(const QJsonObject &job)
{
    const QJsonObject choice = objectMember(job, "subtitle_file_choice");
    const QJsonArray files = arrayMember(choice, "files");
    // The suggestion only counts when it is a number, so a missing or null value never marks a
    // row.
    const QJsonValue suggested = choice.value(QLatin1String("suggested_subtitle_file"));
    outputStream << "Subtitle files\n";
    if (files.isEmpty())
        outputStream << "  none\n";
    for (const QJsonValue &entry : files) {
        const QJsonObject file = entry.toObject();
        QStringList labels;
        // Here "default" marks the file the server suggested, not a flag stored on the file.
        if (suggested.isDouble() && wholeNumberValue(suggested) == wholeNumberMember(file, "id"))
            labels << QStringLiteral("default");
        if (flagMember(file, "forced"))
            labels << QStringLiteral("forced");
        if (flagMember(file, "sdh"))
            labels << QStringLiteral("SDH");
        printRow(rowStart(file) + padColumn(cleanDisplayText(textMember(file, "file_name")), 24), labels);
    }
    const QString jobId = cleanDisplayText(textMember(job, "job_id"));
    // A waiting job can be answered later with `choose` or in the dashboard; otherwise the text
    // only points at `choose`.
    if (flagMember(choice, "waiting"))
        printInstruction(QStringLiteral("Job ") + jobId + QStringLiteral(" waits for you to choose. Run `kyo api choose ")
                         + jobId + QStringLiteral(" --subtitle-file ID`, or choose in the dashboard's Jobs list.\n"));
    else
        printInstruction(QStringLiteral("Kyo didn't pick a subtitle file by itself. Choose one with `kyo api choose ")
                         + jobId + QStringLiteral(" --subtitle-file ID`.\n"));
}

void renderTrackChoice(const QJsonObject &job)
{
    const QJsonObject choice = objectMember(job, "track_choice");
    const QJsonArray needed = arrayMember(choice, "needed");
    const bool audio = neededContains(needed, "audio");
    const bool subtitle = neededContains(needed, "subtitle");
    if (audio) {
        // The key is copied only when present, so a track_choice without audio_tracks reaches the
        // "update it" message rather than "none".
        QJsonObject holder;
        if (choice.contains(QLatin1String("audio_tracks")))
            holder.insert(QStringLiteral("audio_tracks"), choice.value(QLatin1String("audio_tracks")));
        renderAudioTracks(holder);
    }
    if (subtitle)
        renderSubtitleTracks(arrayMember(choice, "subtitle_tracks"));
    // When both lists are needed, the waiting text suggests "--audio-track ID --subtitle-track
    // ID", and the other text joins the options with " and ".
    QStringList options;
    if (audio)
        options << QStringLiteral("--audio-track ID");
    if (subtitle)
        options << QStringLiteral("--subtitle-track ID");
    const QString jobId = cleanDisplayText(textMember(job, "job_id"));
    if (flagMember(choice, "waiting"))
        printInstruction(QStringLiteral("Job ") + jobId + QStringLiteral(" waits for you to choose. Run `kyo api choose ")
                         + jobId + QLatin1Char(' ') + options.join(QLatin1Char(' '))
                         + QStringLiteral("`, or choose in the dashboard's Jobs list.\n"));
    else
        printInstruction(QStringLiteral("Kyo didn't pick a track by itself. Send the job again with ")
                         + options.join(QStringLiteral(" and ")) + QStringLiteral(" (or default).\n"));
}

} // namespace kyo

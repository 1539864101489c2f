/*
 * Prints the connections as an aligned table. A first pass finds the widest cleaned id, name and
 * state word, and a second pass prints each row padded to those widths, followed by folder
 * mappings, the last test, a pinned note and any status message on its own line. An empty list
 * prints a hint on how to add one instead. A warning about network reach follows only when the
 * server says so.
 */
#include "commands/connections_view.h"

#include "commands/reply_members.h"
#include "commands/text_views.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <QStringList>

namespace kyo {

namespace {

// Pads on the right with spaces; for example "ab" at width 5 gives "ab   ", and text longer than
// the width is returned unchanged.
QString padded(const QString &text, qsizetype width)
{
    return text + QString(qMax<qsizetype>(0, width - text.size()), QLatin1Char(' '));
}

} // namespace

void renderConnectionsList(const QJsonObject &reply)
{
    const QJsonArray connections = arrayMember(reply, "connections");
    if (connections.isEmpty()) {
        outputStream << "No Sonarr or Radarr connections yet. Add one with:\n"
                        "  kyo api connections add sonarr --folder /media/tv --language en\n";
        outputStream.flush();
        return;
    }
    // Widths are measured on the same cleaned text that is printed, so the columns line up.
    qsizetype idWidth = 0;
    qsizetype nameWidth = 0;
    qsizetype stateWidth = 0;
    for (const QJsonValue &entry : connections) {
        const QJsonObject connection = entry.toObject();
        idWidth = qMax(idWidth, cleanDisplayText(textMember(connection, "id")).size());
        nameWidth = qMax(nameWidth, cleanDisplayText(textMember(connection, "name")).size());
        stateWidth = qMax(stateWidth, connectionStateWord(connection).size());
    }
    for (const QJsonValue &entry : connections) {
        const QJsonObject connection = entry.toObject();
        QStringList folders;
        for (const QJsonValue &folder : arrayMember(connection, "folders"))
            folders.append(folderMappingText(folder.toObject()));
        outputStream << padded(cleanDisplayText(textMember(connection, "id")), idWidth) << "  "
                     << padded(cleanDisplayText(textMember(connection, "name")), nameWidth) << "  "
                     << padded(connectionStateWord(connection), stateWidth) << "  " << folders.join(QStringLiteral(", "))
                     << "  " << lastTestText(connection);
        if (flagMember(connection, "pinned"))
            outputStream << "  (set where the server starts)";
        outputStream << "\n";
        const QString message = cleanDisplayText(textMember(connection, "status_message"));
        if (!message.isEmpty())
            outputStream << "  " << message << "\n";
    }
    // The warning needs the member to be present and false; a reply without it prints nothing.
    if (reply.contains(QLatin1String("reachable_from_network")) && !flagMember(reply, "reachable_from_network"))
        outputStream << "Sonarr and Radarr in other containers or on other computers can't reach this server yet - "
                        "it only listens on this machine.\n";
    outputStream.flush();
}

} // namespace kyo

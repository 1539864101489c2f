/*
 * Turns JSON replies about dashboard browser sessions and remote-help sessions into text for the
 * terminal. printBrowserSessions writes one row per session to outputStream. supportStateText
 * picks a message by the session's state word and names the staff member through
 * supportStaffLabel. localSupportFolder gives the support folder only when the base URL points at
 * this machine. Text from the server passes through cleanDisplayText before it is shown.
 */
#include "commands/session_texts.h"

#include "commands/job_texts.h"
#include "commands/reply_members.h"
#include "commands/text_views.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"
#include "frontend/profile_folders.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QUrl>

namespace kyo {

void printBrowserSessions(const QJsonObject &reply)
{
    // A missing or non-array member counts as empty and gives the "No browser" message.
    const QJsonArray sessions = arrayMember(reply, "sessions");
    if (sessions.isEmpty()) {
        outputStream << "No browser is signed in to this server's dashboard.\n";
        outputStream.flush();
        return;
    }
    for (const QJsonValue &entry : sessions) {
        // Non-object entries become empty objects and are still printed with the defaults below.
        const QJsonObject session = entry.toObject();
        QString who = cleanDisplayText(textMember(session, "person_label"));
        // The "kyo-account" person id is named as the server's Kyo account, either after the label
        // or in place of an empty one.
        if (textMember(session, "person_id") == QLatin1String("kyo-account")) {
            who = who.isEmpty() ? QStringLiteral("This server's Kyo account")
                                : who + QStringLiteral(" (this server's Kyo account)");
        }
        QString browser = cleanDisplayText(textMember(session, "browser"));
        if (browser.isEmpty())
            browser = QStringLiteral("A browser");
        // The id is padded to a 9-wide column. Any method other than "link", including a missing
        // one, reads as the Kyo app.
        outputStream << padColumn(cleanDisplayText(textMember(session, "id")), 9) << who << " - " << browser << ", "
                     << (textMember(session, "method") == QLatin1String("link") ? "with a sign-in link"
                                                                                : "with the Kyo app");
        // The "last used" part is left out when relativeTimeText gives empty text.
        const QString lastUsed = relativeTimeText(textMember(session, "last_used"));
        if (!lastUsed.isEmpty())
            outputStream << ", last used " << lastUsed;
        if (flagMember(session, "current"))
            outputStream << " (this one)";
        outputStream << "\n";
    }
    outputStream << "\nSign one out: kyo api sessions revoke ID. Every browser of one person: kyo api sessions revoke "
                    "--person KEY_ID (kyo-account for the Kyo app).\n";
    outputStream.flush();
}

QString supportStaffLabel(const QJsonObject &session)
{
    const QString name = cleanDisplayText(textMember(session, "staff_name"));
    // Falls back to plain "Kyo support" when no staff name is given.
    return name.isEmpty() ? QStringLiteral("Kyo support") : QStringLiteral("%1 from Kyo support").arg(name);
}

QString supportStateText(const QJsonObject &session)
{
    const QString state = textMember(session, "state");
    QString text;
    // Cleared for resuming, failed, ended and unknown or missing states, so the reconnecting note
    // is added only to creating, start_sheet, pending, awaiting_approval, active and ending.
    bool mayReconnect = true;
    if (state == QLatin1String("creating") || state == QLatin1String("start_sheet")) {
        text = QStringLiteral("Asking Kyo support for remote help.");
    } else if (state == QLatin1String("pending")) {
        const QString code = cleanDisplayText(textMember(session, "code"));
        text = code.isEmpty() ? QStringLiteral("Waiting for Kyo support to connect.")
                              : QStringLiteral("Waiting for Kyo support to connect. Give them this code: %1").arg(code);
        if (flagMember(session, "pre_approved"))
            text += QStringLiteral("\nYour request lets them in when they connect. Keep this server running until "
                                   "they do: stopping or restarting it ends the request.");
    } else if (state == QLatin1String("awaiting_approval")) {
        text = QStringLiteral("%1 wants to connect. To let them in, run this in a terminal on the server:\n  kyo-cli "
                              "support approve")
                   .arg(supportStaffLabel(session));
    } else if (state == QLatin1String("active")) {
        text = QStringLiteral("%1 is connected").arg(supportStaffLabel(session));
        const int seconds = wholeNumberMember(session, "connected_seconds");
        // Minutes appear only from 60 seconds on and are rounded down, so 150 seconds shows "(2
        // min)".
        if (seconds > 59)
            text += QStringLiteral(" (%1 min)").arg(seconds / 60);
        text += flagMember(session, "test_running") ? QStringLiteral(" and running a test.") : QStringLiteral(".");
        text += QStringLiteral(" End it with: kyo-cli support end");
    } else if (state == QLatin1String("ending")) {
        text = QStringLiteral("Remote help is ending.");
    } else {
        mayReconnect = false;
        if (state == QLatin1String("resuming")) {
            text = QStringLiteral("Reconnecting to Kyo support. End it with: kyo-cli support end");
        } else if (state == QLatin1String("failed")) {
            const QString error = cleanDisplayText(textMember(session, "error"));
            text = error.isEmpty() ? QStringLiteral("Remote help couldn't start.")
                                   : QStringLiteral("Remote help couldn't start: %1.").arg(error);
        } else if (state == QLatin1String("ended")) {
            const QString ended = cleanDisplayText(textMember(session, "ended"));
            text = ended.isEmpty() ? QStringLiteral("Remote help ended.")
                                   : QStringLiteral("Remote help ended: %1.").arg(ended);
        } else if (flagMember(session, "available")) {
            text = QStringLiteral("No remote help is open. Ask for it with: kyo-cli support request");
        } else {
            text = QStringLiteral("Remote help isn't available for this server right now. Email Kyo support from the "
                                  "dashboard's Help instead.");
        }
    }
    // The note goes on its own line after the state text.
    if (mayReconnect && flagMember(session, "reconnecting"))
        text += QStringLiteral("\nReconnecting to Kyo support...");
    return text;
}

QString localSupportFolder(const QString &baseUrl)
{
    // The host is decoded and lower-cased, so "LOCALHOST" matches.
    const QString host = QUrl(baseUrl, QUrl::TolerantMode).host(QUrl::FullyDecoded).toLower();
    const QHostAddress address(host);
    // IP literals are loopback-checked through QHostAddress (127.x.x.x, ::1); any other host name
    // parses as a null address and counts as another machine.
    const bool thisMachine = host == QLatin1String("localhost") || (!address.isNull() && address.isLoopback());
    if (!thisMachine)
        return {};
    const QString folder = supportFolderPath();
    if (folder.isEmpty())
        return {};
    const QFileInfo info(folder);
    // The folder must exist as a directory and be readable; otherwise the result is empty.
    return info.isDir() && info.isReadable() ? folder : QString();
}

} // namespace kyo

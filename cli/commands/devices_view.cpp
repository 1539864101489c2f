/*
 * Renders the devices reply as text. It shows the use-devices switch and run-on mode, then one row
 * per computer, the count of jobs waiting, addresses and, when present, the receiving side with
 * its pending requests and always-allowed list. Server codes for status, phase, stage and reason
 * are turned into words through fixed tables. Unknown codes fall back to the cleaned raw text or
 * generic words.
 */
#include "commands/devices_view.h"

#include "commands/job_texts.h"
#include "commands/reply_members.h"
#include "commands/text_views.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"

#include <cmath>

namespace kyo {

namespace {

// Added wherever a locked or pinned flag shows that the value comes from the server's settings.
const char *const fixedInSettings = " (set in the server's settings)";

QString cleanMember(const QJsonObject &object, const char *name)
{
    return cleanDisplayText(textMember(object, name));
}

// Any other value, including an empty or unknown one, reads as "on this server only".
QString runOnText(const QString &runOn)
{
    if (runOn == QLatin1String("devices"))
        return QStringLiteral("only on my computers - jobs wait for a free one");
    if (runOn == QLatin1String("auto"))
        return QStringLiteral("on my computers when free - otherwise here");
    return QStringLiteral("on this server only");
}

// Unknown statuses such as "offline" or "busy" are shown as their cleaned raw text.
QString stateWord(const QString &status)
{
    if (status == QLatin1String("idle"))
        return QStringLiteral("ready");
    if (status == QLatin1String("waiting_for_approval"))
        return QStringLiteral("waiting for you");
    if (status == QLatin1String("not_paired"))
        return QStringLiteral("not in use");
    if (status == QLatin1String("needs_repair"))
        return QStringLiteral("code changed");
    return cleanDisplayText(status);
}

// The state and activity words of a phase; empty for a phase not named.
struct PhaseWords {
    const char *phase;
    const char *state;
    const char *activity;
};
// The state word replaces the row's state, and the activity text makes the second line.
const PhaseWords phaseTable[] = {
    {"setting_up", "getting ready", "setting itself up - first time only"},
    {"starting", "getting ready", "starting"},
    {"waiting_turn", "busy", "waiting its turn - it is finishing its own work"},
    {"next_in_line", "next in line", "next in line - after another job from this server"},
    {"sending", "working", "sending the audio"},
    {"receiving", "working", "getting the subtitles back"},
};

// Returns a pointer into the static table, or nullptr for a phase not listed. printComputer then
// shows "working" and the stage words.
const PhaseWords *phaseWords(const QString &phase)
{
    for (const PhaseWords &entry : phaseTable) {
        if (phase == QLatin1String(entry.phase))
            return &entry;
    }
    return nullptr;
}

// An unlisted or empty stage reads "working".
QString stageActivity(const QString &stage)
{
    static const char *const stages[][2] = {
        {"preparing_audio", "preparing audio"},       {"creating_subtitles", "creating subtitles"},
        {"improving_timing", "improving timing"},     {"refining_subtitles", "refining subtitles"},
        {"translating", "translating"},
    };
    for (const auto &entry : stages) {
        if (stage == QLatin1String(entry[0]))
            return QString::fromLatin1(entry[1]);
    }
    return QStringLiteral("working");
}

// Listed codes always use their fixed text, even when a message is present. refused includes the
// server's message when there is one, and refused or failed without one get a generic line. Any
// other code returns the message as is. When that is empty, printComputer adds nothing.
QString reasonText(const QString &code, const QString &message)
{
    static const char *const reasons[][2] = {
        {"declined", "said Not now"},
        {"expired", "its older Kyo stopped waiting for an answer after 2 minutes"},
        {"gone", "no longer has this server's request"},
        {"unreachable", "couldn't be reached"},
        {"revoked", "no longer lets this server send work there"},
        {"identity_changed", "its device code changed"},
        {"update_needed", "update Kyo there to use it with this server"},
        {"server_problem", "this server couldn't finish asking"},
    };
    for (const auto &entry : reasons) {
        if (code == QLatin1String(entry[0]))
            return QString::fromLatin1(entry[1]);
    }
    if (code == QLatin1String("refused") && !message.isEmpty())
        return QStringLiteral("couldn't approve this server: %1").arg(message);
    if (code == QLatin1String("refused") || code == QLatin1String("failed"))
        return QStringLiteral("couldn't approve this server");
    return message;
}

// Returns empty when secondsSince fails. The leading space lets it be appended directly. For
// example, 45 s is "just now", 119 s is "1 min ago", 7199 s is "119 min ago", 7200 s is "2 h ago",
// 172799 s is "47 h ago" and 172800 s is "2 days ago".
QString lastSeenText(const QString &lastSeenAt)
{
    qint64 seconds = 0;
    if (!secondsSince(lastSeenAt, seconds))
        return {};
    if (seconds <= 59)
        return QStringLiteral(" (last seen just now)");
    if (seconds < 7200)
        return QStringLiteral(" (last seen %1 min ago)").arg(seconds / 60);
    if (seconds < 172800)
        return QStringLiteral(" (last seen %1 h ago)").arg(seconds / 3600);
    return QStringLiteral(" (last seen %1 days ago)").arg(seconds / 86400);
}

// Builds the state text in layers. It starts with the status word, which a phase replaces while
// the status is idle or busy, then adds suffixes for session-only approval, unreachable approval,
// a failure reason and last-seen time. It prints the fixed-width row, then a second line with the
// file and its activity only while a phase is set.
void printComputer(const QJsonObject &device)
{
    const QString status = textMember(device, "status");
    const QJsonObject activity = objectMember(device, "activity");
    const QString phase = textMember(activity, "phase");
    const PhaseWords *words = phaseWords(phase);
    QString state = stateWord(status);
    // An unknown phase still replaces the status word, with "working".
    if ((status == QLatin1String("idle") || status == QLatin1String("busy")) && !phase.isEmpty())
        state = words ? QString::fromLatin1(words->state) : QStringLiteral("working");
    if (flagMember(device, "session_only"))
        state += QStringLiteral(" (allowed until it restarts)");
    const bool waiting = status == QLatin1String("waiting_for_approval");
    if (waiting && flagMember(device, "approval_unreachable"))
        state += QStringLiteral(" (can't reach it right now - still trying)");
    const QString code = textMember(device, "message_code");
    // The reason is shown only for a computer that is not paired, not waiting for approval and has
    // a message code.
    if (!flagMember(device, "paired") && !waiting && !code.isEmpty()) {
        const QString reason = reasonText(code, cleanMember(device, "message"));
        if (!reason.isEmpty())
            state += QStringLiteral(" (%1)").arg(reason);
    }
    // Last-seen time is added only for offline computers.
    if (status == QLatin1String("offline"))
        state += lastSeenText(textMember(device, "last_seen_at"));
    outputStream << "  " << padColumn(cleanMember(device, "id"), 38) << padColumn(cleanMember(device, "name"), 28)
                 << padColumn(cleanMember(device, "address"), 16) << padColumn(cleanMember(device, "device_code"), 10)
                 << state << "\n";
    if (phase.isEmpty())
        return;
    outputStream << "      " << cleanMember(activity, "file_name") << " - "
                 << (words ? QString::fromLatin1(words->activity) : stageActivity(textMember(activity, "stage")));
    // Progress is the percentage of the job on that computer: a fraction
    // shows its whole part.
    const QJsonValue progress = activity.value(QLatin1String("progress"));
    // A missing or non-numeric progress is left out; for example 42.7 prints ", 42%".
    if (progress.isDouble())
        outputStream << QStringLiteral(", %1%").arg(wholeNumberValue(QJsonValue(std::trunc(progress.toDouble()))));
    const QString timeLeft = cleanMember(activity, "time_left");
    if (!timeLeft.isEmpty())
        outputStream << ", " << timeLeft;
    outputStream << "\n";
}

// Prints the receiving switch, and the TCP and UDP ports only while listening. It then prints any
// problem lines, pending requests with how long each has waited, and always-allowed devices, each
// list with its heading only when it is not empty.
void printReceiving(const QJsonObject &reply, const QJsonObject &receive, const QJsonObject &locked)
{
    outputStream << "Take work from your devices: " << (flagMember(receive, "enabled") ? "on" : "off");
    if (flagMember(locked, "receive"))
        outputStream << fixedInSettings;
    if (flagMember(receive, "listening"))
        outputStream << " - port " << wholeNumberMember(receive, "port") << " (TCP), "
                     << wholeNumberMember(receive, "discovery_port") << " (UDP)";
    outputStream << "\n";
    // Both texts can print, each on its own indented line.
    for (const char *name : {"problem", "unavailable_reason"}) {
        const QString text = cleanMember(receive, name);
        if (!text.isEmpty())
            outputStream << "  " << text << "\n";
    }
    const QJsonArray requests = arrayMember(reply, "requests");
    if (!requests.isEmpty()) {
        outputStream << "Waiting for your approval (kyo api devices allow ID [--always] | deny ID)\n";
        for (const QJsonValue &entry : requests) {
            const QJsonObject request = entry.toObject();
            outputStream << "  " << padColumn(cleanMember(request, "id"), 34)
                         << padColumn(cleanMember(request, "device_name"), 28)
                         << padColumn(cleanMember(request, "address"), 16)
                         << padColumn(cleanMember(request, "device_code"), 10) << requestWaitingTimeText(request)
                         << "\n";
        }
    }
    const QJsonArray allowed = arrayMember(reply, "allowed");
    if (!allowed.isEmpty()) {
        outputStream << "Always allowed\n";
        for (const QJsonValue &entry : allowed) {
            const QJsonObject device = entry.toObject();
            outputStream << "  " << padColumn(cleanMember(device, "id"), 38) << padColumn(cleanMember(device, "name"), 28)
                         << cleanMember(device, "device_code") << "\n";
        }
    }
}

} // namespace

// Everything is written to outputStream and flushed once at the end.
void renderDevicesView(const QJsonObject &reply)
{
    const QJsonObject locked = objectMember(reply, "locked");
    const bool enabled = flagMember(reply, "enabled");
    outputStream << "Use your devices: " << (enabled ? "on" : "off");
    if (flagMember(locked, "enabled"))
        outputStream << fixedInSettings;
    outputStream << "\n";
    const QString problem = cleanMember(reply, "problem");
    if (!problem.isEmpty())
        outputStream << "  " << problem << "\n";
    outputStream << "Jobs run: " << runOnText(textMember(reply, "run_on"));
    const QJsonValue chosen = reply.value(QLatin1String("run_on_chosen"));
    // The hint needs devices to be on and run_on_chosen to be a boolean false; a missing member
    // adds nothing.
    if (enabled && chosen.isBool() && !chosen.toBool())
        outputStream << " (not chosen yet - choose it in the dashboard's Nearby tab)";
    outputStream << "\n";

    outputStream << "Your computers\n";
    const QJsonArray devices = arrayMember(reply, "devices");
    // For an empty list only the hint prints, and the loop below does nothing.
    if (devices.isEmpty())
        outputStream << "  none yet - open Kyo on your computer, turn on Settings > Nearby > Available to Nearby "
                        "devices, then add its address.\n";
    for (const QJsonValue &entry : devices)
        printComputer(entry.toObject());

    // Zero or a negative count prints nothing; 1 uses the singular sentence.
    const int waiting = wholeNumberMember(objectMember(reply, "queue"), "waiting_for_device");
    if (waiting == 1)
        outputStream << "1 job is waiting for a free computer.\n";
    else if (waiting >= 2)
        outputStream << QStringLiteral("%1 jobs are waiting for a free computer.\n").arg(waiting);

    const QJsonArray addresses = arrayMember(reply, "addresses");
    if (!addresses.isEmpty()) {
        outputStream << "Addresses\n";
        for (const QJsonValue &entry : addresses) {
            const QJsonObject address = entry.toObject();
            outputStream << "  " << cleanMember(address, "address")
                         << (flagMember(address, "pinned") ? fixedInSettings : "") << "\n";
        }
    }
    const QJsonObject receive = objectMember(reply, "receive");
    // The receiving section, with its requests and allowed lists, prints only when the reply has a
    // non-empty receive object.
    if (!receive.isEmpty())
        printReceiving(reply, receive, locked);
    outputStream.flush();
}

} // namespace kyo

/*
 * Prints the setup an AI app needs to launch kyo-cli mcp: a shell command for claude-code, or a
 * JSON mcpServers entry for the other two apps. printSetup picks the executable, from APPIMAGE
 * when it points to a file and otherwise from the running program, and rewrites a Cellar path to
 * its opt path. It then copies over the connection options and quotes each word for the shell or
 * for JSON. Any guidance goes through logNote, while the setup itself goes to standard output.
 */
#include "mcp/setup_printing.h"

#include "mcp/mcp_output.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <unistd.h>

namespace KyoCliMcp {

namespace {

struct Command {
    QString program;
    QStringList args;
};

Command baseCommand()
{
    // Inside an AppImage the running binary sits in a temporary mount, so the image file itself is
    // launched with the extra "api" word before "mcp".
    const QString appImage = QString::fromLocal8Bit(qgetenv("APPIMAGE"));
    if (!appImage.isEmpty() && QFileInfo(appImage).isFile())
        return {QDir::toNativeSeparators(QFileInfo(appImage).absoluteFilePath()),
                {QStringLiteral("api"), QStringLiteral("mcp")}};
    return {QDir::toNativeSeparators(QCoreApplication::applicationFilePath()), {QStringLiteral("mcp")}};
}

void appendConnectionOptions(Command &command, const QStringList &words, const Options &options)
{
    bool appended = false;
    // Both flags are carried when both are present; the stored base URL is used only when neither
    // flag came with a non-empty value.
    for (const QString &option : {QStringLiteral("--url"), QStringLiteral("--port")}) {
        const qsizetype at = words.indexOf(option);
        if (at >= 0 && at + 1 < words.size() && !words.at(at + 1).isEmpty()) {
            command.args << option << words.at(at + 1);
            appended = true;
        }
    }
    if (!appended && !options.explicitBaseUrl.isEmpty())
        command.args << QStringLiteral("--url") << options.explicitBaseUrl;
}

} // namespace

QString jsonQuoted(const QString &text)
{
    // Writing the text as a one-element array and removing the brackets produces a complete JSON
    // string literal, quotes and escapes included.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

bool isShellSafe(QChar ch)
{
    const char16_t u = ch.unicode();
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9'))
        return true;
    if (u > 0x7f)
        return ch.isLetterOrNumber();
    // Non-ASCII letters and digits count as safe too; every other ASCII character, such as a
    // space, quote or dollar sign, forces quoting.
    return QStringView(u"_./:=@%+,-").contains(ch);
}

QString shellQuoted(const QString &text, bool alwaysQuote)
{
    // An empty word is never safe, so it comes out as '' and stays a separate argument.
    bool safe = !text.isEmpty() && !alwaysQuote;
    for (qsizetype i = 0; safe && i < text.size(); ++i)
        safe = isShellSafe(text.at(i));
    if (safe)
        return text;
    QString quoted = text;
    // A single quote closes the quoted run, adds an escaped quote and opens a new run: it's
    // becomes 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString stableCommandPath(const QString &path)
{
    // For example, PREFIX/Cellar/kyo/X/bin/kyo-cli yields the candidate
    // PREFIX/opt/kyo/bin/kyo-cli, which no longer depends on the installed version directory.
    static const QRegularExpression cellar(QStringLiteral("^(.*)/Cellar/([^/]+)/[^/]+/(.+)$"));
    const QRegularExpressionMatch match = cellar.match(path);
    if (!match.hasMatch())
        return path;
    const QString candidate = match.captured(1) + QStringLiteral("/opt/") + match.captured(2) + QLatin1Char('/')
        + match.captured(3);
    const QString canonical = QFileInfo(path).canonicalFilePath();
    // The rewrite is used only when both paths resolve to the same existing file;
    // canonicalFilePath is empty for a path that does not resolve.
    if (!canonical.isEmpty() && canonical == QFileInfo(candidate).canonicalFilePath())
        return candidate;
    return path;
}

int printSetup(const QStringList &words, const Options &options)
{
    const qsizetype at = words.indexOf(QStringLiteral("--print-config"));
    const QString app = at + 1 < words.size() ? words.at(at + 1) : QString();
    // Any other word after --print-config, or no word at all, prints the usage note and exits with
    // 2.
    if (app != QLatin1String("claude-desktop") && app != QLatin1String("claude-code")
        && app != QLatin1String("cursor")) {
        logNote(QStringLiteral("usage: kyo-cli mcp --print-config claude-desktop|claude-code|cursor"));
        return 2;
    }
    Command command = baseCommand();
    command.program = stableCommandPath(command.program);
    appendConnectionOptions(command, words, options);
    if (options.keyFromEnvironment)
        logNote(QStringLiteral("this setup doesn't carry KYO_API_KEY: store the key with `kyo login API_KEY`, where "
                               "the AI app's kyo-cli finds it."));

    QString text;
    if (app == QLatin1String("claude-code")) {
        logNote(QStringLiteral("run this in a terminal:"));
        QStringList parts{QStringLiteral("claude"), QStringLiteral("mcp"), QStringLiteral("add"), QStringLiteral("kyo"),
                          QStringLiteral("--"), shellQuoted(command.program, true)};
        for (const QString &arg : std::as_const(command.args))
            parts.append(shellQuoted(arg, false));
        text = parts.join(QLatin1Char(' ')) + QLatin1Char('\n');
    } else {
        if (app == QLatin1String("cursor"))
            logNote(QStringLiteral("add the \"kyo\" entry under \"mcpServers\" in Cursor's mcp.json (~/.cursor/mcp.json "
                                   "for every project)."));
        else
            logNote(QStringLiteral("add the \"kyo\" entry under \"mcpServers\" in Claude Desktop's "
                                   "claude_desktop_config.json (Settings > Developer > Edit Config), then restart "
                                   "Claude Desktop."));
        QStringList quotedArgs;
        for (const QString &arg : std::as_const(command.args))
            quotedArgs.append(jsonQuoted(arg));
        // The program and arguments are inserted as JSON string literals, so backslashes in native
        // Windows separators and any quotes stay valid JSON.
        text = QStringLiteral("{\n  \"mcpServers\": {\n    \"kyo\": {\n      \"command\": %1,\n      \"args\": [%2]\n"
                              "    }\n  }\n}\n")
                   .arg(jsonQuoted(command.program), quotedArgs.join(QStringLiteral(", ")));
    }
    const QByteArray bytes = text.toUtf8();
    writeAll(STDOUT_FILENO, bytes);
    return 0;
}

} // namespace KyoCliMcp

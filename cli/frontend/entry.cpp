/*
 * Starts kyo-cli and hands each invocation to a command handler. runKyoCli prepares the profile
 * folders before anything else, then sets the Qt application identity and the client hooks.
 * runCommand then orders the arguments, handles help and version, resolves the base URL and an API
 * key, and dispatches on the first word. Dispatch goes through the handler table, the server-info
 * words, a few fixed names and the job words. When a host look-up is still running after the
 * command, the process ends through _exit so that it does not wait for that look-up.
 */
#include "frontend/entry.h"

#include "account/account_services.h"
#include "commands/command_handlers.h"
#include "commands/server_info_commands.h"
#include "frontend/api_base_url.h"
#include "frontend/cli_streams.h"
#include "frontend/command_line.h"
#include "frontend/profile_folders.h"
#include "frontend/sign_out.h"
#include "frontend/usage_text.h"
#include "http/host_lookups.h"
#include "mcp/mcp_bridge.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

namespace kyo {

// Leading --url and --port pairs and --json flags are moved to the end so that the command word
// comes first: [--port, 8080, --json, jobs, list] becomes [jobs, list, --port, 8080, --json]. A
// --url or --port with no word after it stops the move and stays in front.
QStringList moveLeadingConnectionOptions(const QStringList &words)
{
    QStringList rest = words;
    QStringList moved;
    while (!rest.isEmpty()) {
        const QString &front = rest.first();
        if ((front == QLatin1String("--url") || front == QLatin1String("--port")) && rest.size() >= 2) {
            moved.append(rest.takeFirst());
            moved.append(rest.takeFirst());
        } else if (front == QLatin1String("--json")) {
            moved.append(rest.takeFirst());
        } else {
            break;
        }
    }
    return rest + moved;
}

int reportUnknownCommand()
{
    errorStream << "Unknown or incomplete command.\n\n";
    errorStream.flush();
    printUsage();
    return 2;
}

namespace {

// Several words may share one handler, as sessions and invites do.
struct HandlerEntry {
    const char *word;
    ApiCommandHandler handler;
};

const HandlerEntry handlerTable[] = {
    {"connections", runConnectionsCommand}, {"lanterna", runLanternaCommand},
    {"sessions", runSessionsCommand},       {"invites", runSessionsCommand},
    {"diagnostics", runDiagnosticsCommand}, {"speed-test", runSpeedTestCommand},
    {"support", runSupportCommand},         {"browse", runBrowseCommand},
    {"favorites", runFavoritesCommand},
};

// Every one of these words goes to runJobCommand, which receives the whole word list.
const char *const jobCommandWords[] = {"jobs", "job", "choose", "retry", "cancel", "download", "tracks"};

int runCommand();

} // namespace

int runKyoCli(int argc, char **argv)
{
    QString profileMessage;
    // This runs before the application object exists; when it fails, the process ends with status
    // 78.
    if (!prepareProfileFolders(&profileMessage)) {
        errorStream << "kyo-cli: " << profileMessage << "\n";
        errorStream.flush();
        return 78;
    }

    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QLatin1String(AppIdentity::organisationName));
    QCoreApplication::setOrganizationDomain(QLatin1String(AppIdentity::organisationDomain));
    QCoreApplication::setApplicationName(QLatin1String(AppIdentity::applicationName));
    QCoreApplication::setApplicationVersion(QLatin1String(kyoCliVersion));

    clientKind.store(ClientKindCli);
    installationIdHook.store(dropStaleCredentials);

    const int status = runCommand();
    // The application object would wait for a look-up that a request gave
    // up on (a resolver that does not answer can take minutes): with
    // everything written, the process ends without it.
    if (http::lookupLeftRunning()) {
        outputStream.flush();
        errorStream.flush();
        std::fflush(nullptr);
        _exit(status);
    }
    return status;
}

namespace {

int runCommand()
{
    // The program name is dropped. A leading "api" is optional: it is removed, and the connection
    // options after it are moved again.
    QStringList words = moveLeadingConnectionOptions(QCoreApplication::arguments().mid(1));
    if (words.isEmpty()) {
        printUsage();
        return 0;
    }
    if (words.first() == QLatin1String("api")) {
        words = moveLeadingConnectionOptions(words.mid(1));
        if (words.isEmpty()) {
            printUsage();
            return 0;
        }
    }
    // --help or -h anywhere in the words prints the usage, even after a command word.
    if (words.first() == QLatin1String("help") || words.contains(QStringLiteral("--help"))
        || words.contains(QStringLiteral("-h"))) {
        printUsage();
        return 0;
    }
    if (words.first() == QLatin1String("--version") || words.first() == QLatin1String("-V")) {
        const QString version = QCoreApplication::applicationVersion();
        outputStream << "kyo-cli " << (version.isEmpty() ? QStringLiteral("unknown") : version) << "\n";
        outputStream.flush();
        return 0;
    }

    // An invalid base URL ends with status 2 and no message of its own here.
    const BaseUrlResolution base = resolveBaseUrl(words, QCoreApplication::applicationDirPath());
    if (!base.valid)
        return 2;

    const QString command = words.first().toLower();
    // logout runs before any key is checked, so it works even when the environment key or the
    // stored key is bad.
    if (command == QLatin1String("logout"))
        return runLogout();

    // A KYO_API_KEY with a problem stops every command except logout.
    const QByteArray environmentKey = environmentApiKey();
    if (const QString problem = apiKeyProblem(environmentKey, QStringLiteral("KYO_API_KEY")); !problem.isEmpty())
        return reportUsageError(problem.toUtf8());
    QByteArray apiKey = environmentKey;
    // login takes its key from the second word unless that word starts with "-", and otherwise
    // from the environment. With neither, it runs the account login.
    if (command == QLatin1String("login")) {
        if (words.size() >= 2 && !words.at(1).startsWith(QLatin1Char('-'))) {
            apiKey = words.at(1).trimmed().toUtf8();
            if (apiKey.isEmpty())
                return reportUsageError("No API key was provided.");
            if (const QString problem = apiKeyProblem(apiKey, QStringLiteral("The API key given to login"));
                !problem.isEmpty())
                return reportUsageError(problem.toUtf8());
        }
        if (!apiKey.isEmpty())
            return runLoginWithKey(base.baseUrl, apiKey);
        return runAccountLogin();
    }
    // The stored key is read only when the environment gives no key. Only the stored key is
    // checked below, because the environment key was checked above.
    const bool storedKey = apiKey.isEmpty();
    if (storedKey)
        apiKey = readStoredApiKey();

    // mcp receives a key provider rather than the key, and is dispatched before the stored key
    // check.
    if (command == QLatin1String("mcp")) {
        KyoCliMcp::Options options;
        options.explicitBaseUrl = base.chosenBaseUrl;
        options.baseUrl = base.baseUrl;
        options.apiKeyProvider = apiKeyProvider(environmentKey);
        options.keyFromEnvironment = !environmentKey.isEmpty();
        return KyoCliMcp::runMcpBridge(words, options);
    }
    // (The bridge checks the key itself: a request that would carry a stored
    // key with control characters gets an error answer and is not sent.)
    if (const QString problem = apiKeyProblem(
            apiKey, QStringLiteral("The stored API key in ") + cleanTerminalText(storedApiKeyPath()));
        storedKey && !problem.isEmpty())
        return reportUsageError((problem + QStringLiteral(" Run `kyo api login` with the key again.")).toUtf8());
    // The table is searched before the other word lists, so a word found in both goes to the
    // table's handler.
    for (const HandlerEntry &entry : handlerTable) {
        if (command == QLatin1String(entry.word))
            return entry.handler(words, base.baseUrl, apiKey);
    }
    if (isServerInfoCommand(command))
        return runServerInfoCommand(words, base.baseUrl, apiKey);
    if (command == QLatin1String("keys"))
        return runKeysCommand(words, base.baseUrl, apiKey);
    if (command == QLatin1String("devices"))
        return runDevicesCommand(words, base.baseUrl, apiKey);
    for (const char *word : jobCommandWords) {
        if (command == QLatin1String(word))
            return runJobCommand(words, base.baseUrl, apiKey);
    }
    if (command == QLatin1String("submit"))
        return runSubmitCommand(words, base.baseUrl, apiKey);
    return reportUnknownCommand();
}

} // namespace

} // namespace kyo

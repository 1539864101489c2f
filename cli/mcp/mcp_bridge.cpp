/*
 * Runs `kyo-cli mcp`. Unless --print-config asks for setup text, it starts the output writer and
 * reads standard input on a thread of its own. It then serves the Qt event loop until that loop
 * quits, and finally stops the writer and joins the reader.
 */
#include "mcp/mcp_bridge.h"

#include "mcp/mcp_output.h"
#include "mcp/mcp_relay.h"
#include "mcp/setup_printing.h"
#include "mcp/stdin_reader.h"

#include <QCoreApplication>
#include <QThread>

#include <csignal>
#include <unistd.h>

namespace KyoCliMcp {

namespace {

constexpr unsigned long readerJoinMs = 2000;

} // namespace

int runMcpBridge(const QStringList &words, const Options &options)
{
    if (words.contains(QStringLiteral("--print-config")))
        return printSetup(words, options);

    // Writing to a standard output nobody reads must not kill the process by signal; writeAll just
    // ends the write instead.
    std::signal(SIGPIPE, SIG_IGN);
    auto bridge = std::make_unique<McpBridge>(options);
    startOutputWriter(bridge.get(), [receiver = bridge.get()] { receiver->resumeReading(); });
    logNote(QStringLiteral("ready (kyo-cli %1)").arg(QCoreApplication::applicationVersion()));
    if (::isatty(STDIN_FILENO))
        logNote(QStringLiteral("waiting for MCP messages, one JSON-RPC message per line. An AI app starts this "
                               "command itself; `kyo-cli mcp --print-config claude-desktop` prints its setup."));

    QThread *reader = QThread::create([receiver = bridge.get(), sink = bridge->readerSink()] {
        stdinReader(STDIN_FILENO, receiver, sink);
    });
    reader->start(QThread::InheritPriority);
    const int status = QCoreApplication::exec();
    stopOutputWriter();
    // The reader may still be blocked on standard input, so it is deleted only if it ended within
    // two seconds.
    if (reader->wait(readerJoinMs))
        delete reader;
    bridge.reset();
    return status;
}

} // namespace KyoCliMcp

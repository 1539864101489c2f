#include "commands/command_handlers.h"

#include "frontend/cli_streams.h"

namespace kyo {

namespace {

// The handlers below are not part of this build yet; they say so and leave
// with the usage status, without contacting the server.
int notAvailable(const QStringList &words)
{
    const QString command = words.isEmpty() ? QString() : words.first().toLower();
    errorStream << "kyo api " << command << " is not available in this build of kyo-cli yet.\n";
    errorStream.flush();
    return 2;
}

} // namespace

#define KYO_PENDING_HANDLER(name)                                                              \
    int name(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)      \
    {                                                                                          \
        Q_UNUSED(baseUrl);                                                                     \
        Q_UNUSED(apiKey);                                                                      \
        return notAvailable(words);                                                            \
    }


int runKeysCommand(const QStringList &words, const QString &baseUrl, const QByteArray &apiKey)
{
    // The role and folder changes of a key have their own handler.
    const QString form = words.size() > 1 ? words.at(1).toLower() : QString();
    if (form == QLatin1String("role") || form == QLatin1String("folders"))
        return runKeysChangeCommand(words, baseUrl, apiKey);
    return notAvailable(words);
}
KYO_PENDING_HANDLER(runDevicesCommand)
KYO_PENDING_HANDLER(runJobCommand)
KYO_PENDING_HANDLER(runSubmitCommand)

#undef KYO_PENDING_HANDLER

} // namespace kyo

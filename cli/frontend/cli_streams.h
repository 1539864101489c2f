// Process-wide identity and output streams of kyo-cli.
#pragma once

#include <QString>
#include <QTextStream>

#include <atomic>

namespace kyo {

// The two text streams on standard output and standard error. Printers flush
// them before they return.
extern QTextStream outputStream;
extern QTextStream errorStream;

// The product's identity: organisation name, organisation domain, application
// name, the domain again and the lower-case application name.
struct AppIdentity {
    static constexpr const char *organisationName = "Kyo";
    static constexpr const char *organisationDomain = "kyo.app";
    static constexpr const char *applicationName = "Kyo";
    static constexpr const char *applicationDomain = "kyo.app";
    static constexpr const char *lowerApplicationName = "kyo";
};

inline constexpr const char *kyoCliVersion = "4.0.18-beta.1";

// Client kind named by the User-Agent: 1 "server", 2 "cli", else "desktop".
enum ClientKind : int { ClientKindDesktop = 0, ClientKindServer = 1, ClientKindCli = 2 };
extern std::atomic<int> clientKind;

// The version the application object reports (empty before start-up).
QString applicationVersion();

} // namespace kyo

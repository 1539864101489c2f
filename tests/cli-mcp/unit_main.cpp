/*
 * Sets up one QCoreApplication with fixed names and version, marks the client kind as
 * command-line, then runs every registered test.
 */
#include "frontend/cli_streams.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication application(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Kyo"));
    QCoreApplication::setApplicationName(QStringLiteral("Kyo"));
    QCoreApplication::setApplicationVersion(QStringLiteral("4.0.18-beta.1"));
    kyo::clientKind.store(kyo::ClientKindCli);
    return RUN_ALL_TESTS();
}

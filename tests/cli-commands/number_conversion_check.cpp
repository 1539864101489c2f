// Numbers in replies that no 64-bit integer holds. This program builds the
// views that convert such numbers with the float-cast-overflow check, which
// ends it at the first conversion out of range.
#include "commands/command_handlers.h"
#include "commands/folder_texts.h"

#include "standin_process.h"

#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace kyo;

TEST(NumberConversions, NumbersOutOfRangeReadAsNone)
{
    for (const double huge : {1e300, -1e300, 9.3e18}) {
        const QJsonObject summary{{"videos", 2}, {"subtitles", QJsonObject{{"en", huge}, {"fr", 3}}}};
        EXPECT_EQ(browseSummaryText(summary), "2 videos, 3 with fr subtitles") << huge;

        const QJsonObject server{{"id", "s1"}, {"kind", "plex"}, {"last_sync_ms", huge}};
        StandInProcess standIn({QJsonObject{{"status", 200}, {"body", QJsonObject{{"servers", QJsonArray{server}}}}}});
        testing::internal::CaptureStdout();
        const int status = runLanternaCommand({"lanterna"}, standIn.url("/v1"), "k");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, 0) << huge;
        EXPECT_NE(out.find("not looked yet"), std::string::npos) << out;
    }
}

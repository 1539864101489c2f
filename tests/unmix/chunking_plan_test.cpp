// Quality profile and chunking plan.
#include "chunking_plan.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// Parses JSON text into a variant map; anything that is not a JSON object gives an empty map.
QVariantMap map(const char *json) { return QJsonDocument::fromJson(json).object().toVariantMap(); }

// Top-level defaults of 8 and 3 seconds, with per-profile overrides. The capitalised Fast entry
// with 99 seconds is never used, because the case with " Fast " expects fast's 4 and 1, so profile
// names are trimmed and lower-cased before lookup.
const char kProfiles[] = R"({"chunking":{"chunk_seconds":8,"hop_seconds":3,"quality_profiles":{
  "fast":{"chunk_seconds":4,"hop_seconds":1},"best":{"chunk_seconds":10},"balanced":{"hop_seconds":"2.5"},
  "Fast":{"chunk_seconds":99}}}})";

} // namespace

TEST(ChunkingPlan, Cases)
{
    const QString cuda = QStringLiteral("CUDAExecutionProvider");
    const QString cpu = QStringLiteral("CPUExecutionProvider");
    struct Case {
        const char *config;
        const char *runtime;
        QString provider;
        const char *profile;
        double chunk;
        double hop;
        bool graph;
    };
    // Read across the rows: with empty inputs, CUDA defaults to best and the CPU to balanced, both
    // at 6 and 2 seconds. Zero, negative or unparsable config values are ignored, while numeric
    // strings such as 7.5 count. cuda_graph stays off for the string false and when absent, yet
    // turns on for no and for 1.
    const Case cases[] = {
        {"{}", "{}", cuda, "best", 6, 2, false},
        {"{}", "{}", cpu, "balanced", 6, 2, false},
        {R"({"profile":" Fast "})", kProfiles, cpu, "fast", 4, 1, false},
        {R"({"profile":"studio-best"})", kProfiles, cpu, "studio-best", 10, 3, false},
        {R"({"profile":"fast"})", "{}", cuda, "fast", 6, 2, false},
        {R"({"profile":"","quality_profile":"balanced"})", kProfiles, cuda, "balanced", 8, 2.5, false},
        {R"({"profile":"unknown","quality":"fast"})", kProfiles, cuda, "unknown", 4, 1, false},
        {R"({"chunk_seconds":0,"hop_seconds":-1})", kProfiles, cpu, "balanced", 8, 2.5, false},
        {R"({"chunk_seconds":"7.5","hop_seconds":"x"})", kProfiles, cuda, "best", 7.5, 3, false},
        {R"({"cuda_graph":"false"})", "{}", cuda, "best", 6, 2, false},
        {R"({"cuda_graph":"no"})", "{}", cuda, "best", 6, 2, true},
        {R"({"cuda_graph":1})", R"({"chunking":[]})", cuda, "best", 6, 2, true},
    };
    for (const Case &c : cases) {
        const ChunkingPlan plan = planChunking(map(c.config), map(c.runtime), c.provider);
        EXPECT_EQ(plan.profile, QLatin1String(c.profile)) << c.config;
        EXPECT_DOUBLE_EQ(plan.chunkSeconds, c.chunk) << c.config;
        EXPECT_DOUBLE_EQ(plan.hopSeconds, c.hop) << c.config;
        EXPECT_EQ(plan.cudaGraph, c.graph) << c.config;
    }
}

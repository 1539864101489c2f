// The catalogue: 24 tools in order with their titles, hints, availability
// and required arguments, facts of their schemas, and the whole tools/list
// answer against the reviewed snapshot in tools_list.json.
#include "mcp/tool_definitions.h"
#include "mcp/tool_registry.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

using namespace KyoCliMcp;

namespace {

struct ToolRow {
    const char *name;
    const char *title;
    // Each row holds what toolTable() must say about one tool at the same index. The required
    // field is the schema's "required" names joined by commas in schema order, and it is empty
    // when the schema has no "required" key.
    const char *hints; // read-only, destructive, idempotent, open-world as 1/0
    KyoToolAvailability availability;
    const char *required;
};

// One-letter aliases that keep each row of the table below on a single line.
constexpr auto E = KyoToolAvailability::Everywhere;
constexpr auto A = KyoToolAvailability::AppOnly;
constexpr auto S = KyoToolAvailability::ServerOnly;

// Order matters: the test pairs rows[i] with toolTable().at(i), so inserting or moving a tool
// means editing this table at the same position.
const ToolRow rows[] = {
    {"get_kyo_status", "Kyo status", "1010", E, ""},
    {"list_languages", "Subtitle languages", "1010", E, ""},
    {"list_voices", "Narration voices", "1010", E, ""},
    {"list_quality_options", "Quality options", "1010", E, ""},
    {"get_device_info", "This computer", "1010", E, ""},
    {"get_recent_logs", "Recent activity", "1010", E, ""},
    {"inspect_media", "Inspect a media file", "1010", E, "file_path"},
    {"browse_folders", "Browse server folders", "1010", S, ""},
    {"list_jobs", "List jobs", "1010", E, ""},
    {"get_job", "Job status", "1010", E, "job_id"},
    {"wait_for_job", "Wait for a job", "1010", E, "job_id"},
    {"cancel_job", "Cancel a job", "0110", E, "job_id"},
    {"retry_job", "Retry a job", "0001", E, "job_id"},
    {"generate_subtitles", "Make subtitles", "0001", E, "file_path"},
    {"translate_subtitles", "Translate subtitles", "0001", E, "subtitle_path,language"},
    {"create_audiobook", "Narrate a document", "0000", E, "file_path"},
    {"unmix_audio", "Unmix audio", "0000", E, "file_path"},
    {"read_subtitles", "Read subtitles", "1010", E, "source"},
    {"get_now_playing", "Now playing", "1010", A, ""},
    {"list_open_media", "Open tabs", "1010", A, ""},
    {"control_playback", "Control playback", "0000", A, "action"},
    {"open_media", "Open in Kyo", "0011", A, "path_or_url"},
    {"switch_media", "Switch tab", "0010", A, "session_id"},
    {"set_subtitles", "Set subtitles", "0001", A, "language"},
};

// Looks up the tool by exact name, then its schema's "properties" object, then the named entry. An
// absent property comes back as an empty object, so contains() checks on it are false. The tool
// name must be in the table.
QJsonObject property(const char *tool, const char *name)
{
    return toolTable().at(toolTableIndex(QString::fromLatin1(tool))).inputSchema.value(QStringLiteral("properties"))
        .toObject().value(QString::fromLatin1(name)).toObject();
}

} // namespace

TEST(McpCatalogue, TwentyFourToolsInOrder)
{
    const QList<KyoToolDefinition> &table = toolTable();
    // Asserted, not expected, so the loop's at(i) and rows[i] stay in range if the count changes.
    ASSERT_EQ(table.size(), 24);
    for (int i = 0; i < 24; ++i) {
        const ToolRow &row = rows[i];
        const KyoToolDefinition &tool = table.at(i);
        SCOPED_TRACE(row.name);
        EXPECT_EQ(tool.name, QString::fromLatin1(row.name));
        EXPECT_EQ(tool.title, QString::fromLatin1(row.title));
        // Each bool hint prints as 1 or 0, so cancel_job gives "0110": not read-only, destructive,
        // idempotent, closed-world.
        const QString hints = QString::number(tool.readOnlyHint) + QString::number(tool.destructiveHint)
            + QString::number(tool.idempotentHint) + QString::number(tool.openWorldHint);
        EXPECT_EQ(hints, QString::fromLatin1(row.hints));
        EXPECT_EQ(tool.availability, row.availability);
        QStringList required;
        for (const QJsonValue &name : tool.inputSchema.value(QStringLiteral("required")).toArray())
            required.append(name.toString());
        // Order is checked too: translate_subtitles must list subtitle_path before language.
        EXPECT_EQ(required.join(QLatin1Char(',')), QString::fromLatin1(row.required));
        // A tool with no required arguments must omit the "required" key entirely, not carry an
        // empty array.
        EXPECT_EQ(tool.inputSchema.contains(QStringLiteral("required")), *row.required != 0);
        EXPECT_EQ(tool.inputSchema.value(QStringLiteral("additionalProperties")), QJsonValue(false));
        // The name-to-index lookup must return each tool's own position.
        EXPECT_EQ(toolTableIndex(tool.name), i);
    }
    EXPECT_EQ(toolTableIndex(QStringLiteral("get_job")), 9);
    // Lookup is case-sensitive, and an empty name finds nothing.
    EXPECT_EQ(toolTableIndex(QStringLiteral("Get_Job")), -1);
    EXPECT_EQ(toolTableIndex(QString()), -1);
}

TEST(McpCatalogue, SchemaFacts)
{
    // get_kyo_status takes no arguments, so its schema must be exactly the bare closed object,
    // with no other keys.
    EXPECT_EQ(toolTable().at(0).inputSchema,
              QJsonDocument::fromJson(R"({"type":"object","properties":{},"additionalProperties":false})").object());
    EXPECT_FALSE(property("list_jobs", "status").contains(QStringLiteral("default")));
    EXPECT_EQ(property("get_recent_logs", "level").value(QStringLiteral("default")).toString(), QStringLiteral("info"));
    EXPECT_EQ(property("browse_folders", "show").value(QStringLiteral("default")).toString(), QStringLiteral("media"));
    EXPECT_FALSE(property("generate_subtitles", "quality").contains(QStringLiteral("default")));
    EXPECT_FALSE(property("read_subtitles", "source").contains(QStringLiteral("default")));
    EXPECT_FALSE(property("list_voices", "language").contains(QStringLiteral("pattern")));
    const struct {
        const char *tool, *name;
        // Each entry names an integer property and its schema's minimum, maximum and default.
        int min, max, def;
    } limits[] = {{"get_recent_logs", "limit", 1, 200, 50}, {"browse_folders", "limit", 1, 500, 200},
                  {"list_jobs", "limit", 1, 100, 20}, {"read_subtitles", "max_chars", 500, 25000, 8000},
                  {"wait_for_job", "timeout_seconds", 1, 120, 60}};
    for (const auto &l : limits) {
        const QJsonObject p = property(l.tool, l.name);
        EXPECT_EQ(p.value(QStringLiteral("minimum")).toInt(), l.min) << l.tool;
        EXPECT_EQ(p.value(QStringLiteral("maximum")).toInt(), l.max) << l.tool;
        EXPECT_EQ(p.value(QStringLiteral("default")).toInt(), l.def) << l.tool;
    }
    EXPECT_EQ(property("control_playback", "delta_seconds").value(QStringLiteral("minimum")).toDouble(), -86400);
    EXPECT_TRUE(property("generate_subtitles", "subtitle_track").value(QStringLiteral("pattern")).toString().contains(QStringLiteral("none")));
    EXPECT_FALSE(property("generate_subtitles", "audio_track").value(QStringLiteral("pattern")).toString().contains(QStringLiteral("none")));
    // The shared job-start note is pinned at 166 characters, so any rewording fails here first.
    EXPECT_EQ(jobStartNote.size(), 166);
    // Index 13 is generate_subtitles, whose description adds one sentence after the note, pointing
    // to read_subtitles.
    const QString generate = toolTable().at(13).description;
    EXPECT_TRUE(generate.endsWith(jobStartNote + QStringLiteral(" Then read them with read_subtitles (source job).")));
    // Indexes 12, 14, 15 and 16 are retry_job, translate_subtitles, create_audiobook and
    // unmix_audio. Each description must end with the note itself.
    for (int i : {12, 14, 15, 16})
        EXPECT_TRUE(toolTable().at(i).description.endsWith(jobStartNote)) << i;
}

TEST(McpCatalogue, ToolJsonWritesEveryHint)
{
    // QJsonObject keeps its keys sorted, so the expected list is alphabetical rather than in
    // insertion order.
    const QJsonObject json = toolJson(toolTable().at(toolTableIndex(QStringLiteral("cancel_job"))));
    EXPECT_EQ(json.keys(), (QStringList{QStringLiteral("annotations"), QStringLiteral("description"), QStringLiteral("inputSchema"),
                                        QStringLiteral("name"), QStringLiteral("title")}));
    // The annotations repeat the title and write all four hints, false ones included, not only
    // those that are set.
    EXPECT_EQ(json.value(QStringLiteral("annotations")).toObject(),
              QJsonDocument::fromJson(R"({"title":"Cancel a job","readOnlyHint":false,"destructiveHint":true,"idempotentHint":true,"openWorldHint":false})").object());
}

TEST(McpCatalogue, Snapshot)
{
    // KYO_MCP_TEST_DIR is a build-time macro naming the directory that holds the snapshot file.
    QFile file(QStringLiteral(KYO_MCP_TEST_DIR "/tools_list.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "cannot read " << file.fileName().toStdString();
    KyoToolRegistry registry;
    // Registration follows table order, which the snapshot's array order has to match.
    for (const KyoToolDefinition &definition : toolTable())
        registry.registerTool(definition);
    const QJsonArray expected = QJsonDocument::fromJson(file.readAll()).array();
    const QJsonArray actual = registry.toolListJson();
    // Checking the size first keeps expected.at(i) in range. The element-by-element comparison
    // then reports which tool index differs.
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i)
        EXPECT_EQ(actual.at(i), expected.at(i)) << "tool " << i;
}

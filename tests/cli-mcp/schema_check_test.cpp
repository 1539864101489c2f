// Argument checking against input schemas: one table of schema, arguments
// and the expected message or normalized arguments.
#include "mcp/argument_check.h"
#include "mcp/tool_definitions.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

using namespace KyoCliMcp;

namespace {

// Parses text as JSON and returns its top-level object; a parse error fails the current test with
// the text, and a document that is not an object gives an empty object.
QJsonObject json(const char *text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << text;
    return document.object();
}

// One row of the table: the schema and arguments as JSON text, with what validateArguments must
// return for them.
struct SchemaCase {
    const char *name;
    // The schema decides more than types: a tab or other control character in file_path or
    // out_folder gets the path advice with its 1-based position, but the same tab in filePath
    // passes; a default is filled in without being checked against minimum, so n becomes 0 below a
    // minimum of 1; and a null under an undeclared name is kept as it is.
    const char *schema;
    // Empty text stands for an empty object.
    const char *arguments;
    const char *error;      // expected message, "" when the arguments pass
    const char *normalized; // expected normalized arguments when they pass ("" to skip)
};

// A null optional member takes its default, while a null required one counts as missing; an
// undeclared member is reported before a missing required one, with the allowed names sorted
// (name, count becomes count, name); 3.0 is a whole number but 2^53 is refused; maxLength counts
// the emoji, two UTF-16 units, as one character; patterns match anywhere, $ outside a class
// matches only the very end, and a pattern that does not compile is not applied.
const SchemaCase schemaCases[] = {
    {"null optional gets its default", R"({"type":"object","properties":{"count":{"type":"integer","default":5}}})",
     R"({"count":null})", "", R"({"count":5})"},
    {"null required is missing", R"({"type":"object","properties":{"count":{"type":"integer","default":5}},"required":["count"]})",
     R"({"count":null})", "count is required.", ""},
    {"undeclared member", R"({"type":"object","properties":{"name":{},"count":{}},"additionalProperties":false})",
     R"({"extra":1})", "extra is not an argument of this tool. Allowed: count, name.", ""},
    {"undeclared member, no properties", R"({"type":"object","properties":{},"additionalProperties":false})",
     R"({"extra":1})", "extra is not an argument of this tool. This tool takes no arguments.", ""},
    {"undeclared comes before required", R"({"type":"object","properties":{"a":{}},"required":["a"],"additionalProperties":false})",
     R"({"zz":1})", "zz is not an argument of this tool. Allowed: a.", ""},
    {"integer 3.0 passes", R"({"properties":{"n":{"type":"integer"}}})", R"({"n":3.0})", "", ""},
    {"integer 3.5", R"({"properties":{"n":{"type":"integer"}}})", R"({"n":3.5})", "n must be a whole number.", ""},
    {"integer 2^53", R"({"properties":{"n":{"type":"integer"}}})", R"({"n":9007199254740992})", "n must be a whole number.", ""},
    {"empty string", R"({"properties":{"s":{"type":"string","minLength":1}}})", R"({"s":""})", "s must not be empty.", ""},
    {"too short", R"({"properties":{"s":{"type":"string","minLength":3}}})", R"({"s":"ab"})", "s must be at least 3 characters long.", ""},
    {"surrogate pair counts once", R"({"properties":{"s":{"type":"string","maxLength":1}}})", "{\"s\":\"\xF0\x9F\x98\x80\"}", "", ""},
    {"too long", R"({"properties":{"s":{"type":"string","maxLength":2.9}}})", R"({"s":"abc"})", "s must be at most 2.9 characters long.", ""},
    {"dollar is the very end", R"({"properties":{"s":{"type":"string","pattern":"^ab$"}}})", R"({"s":"ab\n"})", "s has the wrong form: \"ab\n\".", ""},
    {"unanchored pattern", R"({"properties":{"s":{"type":"string","pattern":"b"}}})", R"({"s":"abc"})", "", ""},
    {"dollar inside a class matches a dollar", R"({"properties":{"s":{"type":"string","pattern":"^[$]+$"}}})", R"({"s":"$$"})", "", ""},
    {"dollar inside a class is no end", R"({"properties":{"s":{"type":"string","pattern":"^[$]+$"}}})", R"({"s":"$x"})",
     "s has the wrong form: \"$x\".", ""},
    {"broken pattern is skipped", R"({"properties":{"s":{"type":"string","pattern":"(("}}})", R"({"s":"x"})", "", ""},
    {"tab in a path", R"({"properties":{"file_path":{"type":"string"}}})", R"({"file_path":"C:\temp"})",
     "file_path has a tab (\\t) in it (character 3), which a path never has: in JSON a backslash starts an escape, so write "
     "each backslash in a Windows path twice (C:\\\\Users\\\\...) or use forward slashes (C:/Users/...).", ""},
    {"escape in a folder", R"({"properties":{"out_folder":{"type":"string"}}})", R"({"out_folder":"a\u001bb"})",
     "out_folder has a control character (U+001B) in it (character 2), which a path never has: in JSON a backslash starts an "
     "escape, so write each backslash in a Windows path twice (C:\\\\Users\\\\...) or use forward slashes (C:/Users/...).", ""},
    {"capital Path is no path", R"({"properties":{"filePath":{"type":"string"}}})", R"({"filePath":"a\tb"})", "", ""},
    {"type array", R"({"properties":{"v":{"type":["string","null"]}}})", R"({"v":1})", "v must be a string or null.", ""},
    {"type array accepts null", R"({"properties":{"v":{"type":"array","items":{"type":["string","null"]}}}})",
     R"({"v":["a",null]})", "", R"({"v":["a",null]})"},
    {"type array refuses others", R"({"properties":{"v":{"type":"array","items":{"type":["string","null"]}}}})",
     R"({"v":[null,1]})", "v[1] must be a string or null.", ""},
    {"enum", R"({"properties":{"e":{"enum":["a","b",2]}}})", R"({"e":"c"})", "e must be one of \"a\", \"b\", 2, not \"c\".", ""},
    {"minimum", R"({"properties":{"x":{"type":"number","minimum":0}}})", R"({"x":-0.5})", "x must be at least 0, not -0.5.", ""},
    {"maximum", R"({"properties":{"x":{"type":"number","maximum":1e21}}})", R"({"x":2e21})", "x must be at most 1e+21, not 2e+21.", ""},
    {"array items path", R"({"properties":{"files":{"type":"array","items":{"type":"object","properties":{"path":{"type":"string","minLength":1}}}}}})",
     R"({"files":[{"path":"a"},{"path":"b"},{"path":""}]})", "files[2].path must not be empty.", ""},
    {"array bounds", R"({"properties":{"files":{"type":"array","minItems":2}}})", R"({"files":[1]})", "files must have at least 2 items.", ""},
    {"default unchecked", R"({"properties":{"n":{"type":"integer","minimum":1,"default":0}}})", R"({})", "", R"({"n":0})"},
    {"undeclared null stays", R"({"properties":{}})", R"({"x":null})", "", R"({"x":null})"},
};

} // namespace

// Runs every row through validateArguments; SCOPED_TRACE puts the row's name on any failure inside
// the loop.
TEST(McpSchemaCheck, Table)
{
    for (const SchemaCase &c : schemaCases) {
        SCOPED_TRACE(c.name);
        QJsonObject normalized;
        const QString error = validateArguments(json(c.schema), json(*c.arguments ? c.arguments : "{}"), &normalized);
        // Compared as std::string so a mismatch prints both messages as text.
        EXPECT_EQ(error.toStdString(), std::string(c.error));
        // Rows that give no normalized text, including every failing row, check only the message.
        if (*c.normalized) {
            EXPECT_EQ(normalized, json(c.normalized));
        }
    }
}

// Passed to checkValue with an empty path, a top-level value that is not an object is called
// arguments in the message.
TEST(McpSchemaCheck, ArgumentsThatAreNotAnObjectAreNamedArguments)
{
    QJsonValue out;
    EXPECT_EQ(checkValue(json(R"({"type":"object"})"), QJsonValue(3), QString(), &out).toStdString(),
              "arguments must be an object.");
}

// Values appear in messages the way these cases fix: whole numbers without a decimal point, large
// ones in exponent form, strings in double quotes with inner quotes left unescaped, and arrays and
// objects as compact JSON.
TEST(McpSchemaCheck, ValueText)
{
    EXPECT_EQ(valueText(QJsonValue(2)).toStdString(), "2");
    EXPECT_EQ(valueText(QJsonValue(0.1)).toStdString(), "0.1");
    EXPECT_EQ(valueText(QJsonValue(1e21)).toStdString(), "1e+21");
    EXPECT_EQ(valueText(QJsonValue(QStringLiteral("a\"b"))).toStdString(), "\"a\"b\"");
    EXPECT_EQ(valueText(QJsonValue(QJsonValue::Null)).toStdString(), "null");
    EXPECT_EQ(valueText(json(R"({"b":[1,true]})")).toStdString(), "{\"b\":[1,true]}");
}

// Checks calls against the schemas the tool table really serves, so a change to a tool's pattern,
// enum, bounds or required list shows up here.
TEST(McpSchemaCheck, CatalogueSchemasCheckRealCalls)
{
    struct ToolCase {
        const char *tool;
        const char *arguments;
        const char *error;
    };
    // The pairs show rules held only in those schemas: subtitle_track accepts none while
    // audio_track does not, languages_together allows blanks around commas but no trailing comma,
    // delta_seconds may be negative while position_seconds may not, and get_kyo_status takes no
    // arguments.
    const ToolCase cases[] = {
        {"get_job", R"({"job_id":"job_9f2c41d8a3b7"})", ""},
        {"get_job", R"({"job_id":"job 1"})", "job_id has the wrong form: \"job 1\"."},
        {"generate_subtitles", R"({"file_path":"/m.mkv","subtitle_track":"none"})", ""},
        {"unmix_audio", R"({"file_path":"/m.mkv","audio_track":"none"})", "audio_track has the wrong form: \"none\"."},
        {"generate_subtitles", R"({"file_path":"/m.mkv","languages_together":" bs , sr-Latn "})", ""},
        {"generate_subtitles", R"({"file_path":"/m.mkv","languages_together":"bs,"})", "languages_together has the wrong form: \"bs,\"."},
        {"control_playback", R"({"action":"seek_relative","delta_seconds":-86400})", ""},
        {"control_playback", R"({"action":"seek","position_seconds":-1})", "position_seconds must be at least 0, not -1."},
        {"read_subtitles", R"({"source":"file","max_chars":499})", "max_chars must be at least 500, not 499."},
        {"set_subtitles", R"({"language":"off"})", ""},
        {"translate_subtitles", R"({"language":"es"})", "subtitle_path is required."},
        {"list_jobs", R"({"status":"done"})",
         "status must be one of \"active\", \"finished\", \"queued\", \"running\", \"completed\", \"failed\", \"canceled\", not \"done\"."},
        {"get_kyo_status", R"({"verbose":true})", "verbose is not an argument of this tool. This tool takes no arguments."},
    };
    for (const ToolCase &c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
        // An unknown tool name gives a negative index; ASSERT_GE then ends the whole test, so rows
        // after it are not checked.
        const int index = toolTableIndex(QString::fromLatin1(c.tool));
        ASSERT_GE(index, 0);
        // Called without the normalized pointer, so only the message is checked.
        EXPECT_EQ(validateArguments(toolTable().at(index).inputSchema, json(c.arguments)).toStdString(), std::string(c.error));
    }
}

TEST(McpSchemaCheck, NormalizedCallFillsDefaults)
{
    QJsonObject normalized;
    const QJsonObject schema = toolTable().at(toolTableIndex(QStringLiteral("read_subtitles"))).inputSchema;
    ASSERT_TRUE(validateArguments(schema, json(R"({"source":"now_playing","cursor":null})"), &normalized).isEmpty());
    // cursor, passed as null, is dropped from the result, while max_chars 8000 and timestamps true
    // are filled in as defaults.
    EXPECT_EQ(normalized, json(R"({"source":"now_playing","max_chars":8000,"timestamps":true})"));
}

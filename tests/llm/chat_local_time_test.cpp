// The dates a rendering shows (a template's strftime_now, and the chat's own
// date_string and datetime that templates print) are the local time of the
// process's time zone, as llama-server renders a chat: each row renders in
// zones far from UTC on both sides, where the hour always differs from UTC's
// and, at any time of day, the date does in one of them.
#include "chat.h"
#include "template_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

std::string render(const std::string & source) {
    auto templates = common_chat_templates_init(nullptr, source, "<s>", "</s>");
    common_chat_templates_inputs inputs;
    common_chat_msg user;
    user.role = "user";
    user.content = "what day is it?";
    inputs.messages = { user };
    inputs.use_jinja = true;
    inputs.add_generation_prompt = true;
    return common_chat_templates_apply(templates.get(), inputs).prompt;
}

// the wall clock at `when` in a zone `east` seconds ahead of UTC, told without the C library's zone rules
std::string wall_clock(std::time_t when, long east, const char * format) {
    const std::time_t shifted = when + east;
    std::tm parts{};
    gmtime_r(&shifted, &parts);
    char buf[128];
    return std::string(buf, std::strftime(buf, sizeof(buf), format, &parts));
}

class ZoneScope {
  public:
    explicit ZoneScope(const char * zone) {
        if (const char * old = std::getenv("TZ")) {
            old_ = old;
            had_ = true;
        }
        setenv("TZ", zone, 1);
        tzset();
    }

    ~ZoneScope() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

  private:
    std::string old_;
    bool        had_ = false;
};

const struct {
    const char * tz;
    long         east; // seconds ahead of UTC
} kZones[] = {
    { "<+14>-14", 14 * 3600 },
    { "<-12>12", -12 * 3600 },
    { "<+0530>-5:30", 5 * 3600 + 30 * 60 },
};

struct Row {
    const char * what;
    const char * file;     // a template of the pinned tree, or
    const char * source;   // a template of our own
    const char * expected; // strftime's format of what the rendering holds
};

void expect_local_time(const Row & row) {
    const std::string source = row.file ? read_template(row.file) : std::string(row.source);
    for (const auto & zone : kZones) {
        SCOPED_TRACE(std::string(row.what) + " in TZ=" + zone.tz);
        ZoneScope scope(zone.tz);
        const std::time_t before = std::time(nullptr);
        const std::string prompt = render(source);
        const std::time_t after = std::time(nullptr);
        // the clock may turn a minute while rendering
        const std::string first = wall_clock(before, zone.east, row.expected);
        const std::string last = wall_clock(after, zone.east, row.expected);
        EXPECT_TRUE(prompt.find(first) != std::string::npos || prompt.find(last) != std::string::npos)
            << "expected \"" << first << "\" (UTC: \"" << wall_clock(before, 0, row.expected) << "\") in:\n"
            << prompt.substr(0, 600);
    }
}

TEST(ChatLocalTime, TemplatesOfOurOwn) {
    const Row rows[] = {
        { "strftime_now", nullptr, "[{{ strftime_now('%Y-%m-%d %H:%M') }}]{{ messages[0].content }}",
          "[%Y-%m-%d %H:%M]" },
        { "date_string", nullptr, "[{{ date_string }}]{{ messages[0].content }}", "[%d %b %Y]" },
        { "datetime", nullptr, "[{{ datetime }}]{{ messages[0].content }}", "[%b %d %Y]" },
    };
    for (const auto & row : rows) {
        expect_local_time(row);
    }
}

TEST(ChatLocalTime, TemplatesOfModels) {
    const Row rows[] = {
        { "Llama 3.1 (date_string)", "meta-llama-Llama-3.1-8B-Instruct.jinja", nullptr, "Today Date: %d %b %Y\n" },
        { "Mistral Small 3.2 (strftime_now)", "Mistral-Small-3.2-24B-Instruct-2506.jinja", nullptr,
          "The current date is %Y-%m-%d." },
        { "Granite 3.3 (strftime_now)", "ibm-granite-granite-3.3-2B-Instruct.jinja", nullptr,
          "Today's Date: %B %d, %Y." },
    };
    for (const auto & row : rows) {
        expect_local_time(row);
    }
}

} // namespace

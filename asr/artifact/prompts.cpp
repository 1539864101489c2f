#include "prompts.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace {

// Little-endian 32-bit word reader over a byte buffer.
struct word_reader {
    const std::vector<char>& b;
    size_t pos = 0;
    bool next(uint32_t& v) {
        if (pos > b.size() || b.size() - pos < 4) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos);
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        pos += 4;
        return true;
    }
    bool list(std::vector<int32_t>& out) {
        uint32_t count;
        if (!next(count)) return false;
        if (count > (b.size() - pos) / 4) return false;
        out.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = 0;
            next(v);
            out[i] = static_cast<int32_t>(v);
        }
        return true;
    }
};

}  // namespace

bool load_prompt(const std::string& path, kha_prompts& ctx, const std::string& key, std::string* why) {
    std::vector<char> bytes;
    if (!read_file(path, bytes, why)) return false;
    word_reader r{bytes};
    std::vector<int32_t> before, after, eos;
    uint32_t audio_id;
    if (!r.list(before) || !r.list(after) || !r.next(audio_id) || !r.list(eos)) {
        if (why) *why = "the table ends before the last field its counts announce";
        return false;
    }

    PromptSet ps;
    ps.before = std::move(before);
    ps.after_no_thinking = after;
    const size_t k = EMPTY_THINK_SUFFIX.size();
    if (after.size() >= k && std::equal(EMPTY_THINK_SUFFIX.begin(), EMPTY_THINK_SUFFIX.end(), after.end() - k))
        after.resize(after.size() - k);
    ps.after_thinking = std::move(after);

    ctx.audio_id = static_cast<int32_t>(audio_id);
    ctx.eos.insert(eos.begin(), eos.end());
    ctx.prompts[key] = std::move(ps);
    return true;
}

void load_all_prompts(const std::string& dir, kha_prompts& ctx) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        static const std::string pre = "prompt.", suf = ".bin";
        if (name.size() < 12 || name.compare(0, pre.size(), pre) != 0 ||
            name.compare(name.size() - suf.size(), suf.size(), suf) != 0)
            continue;
        const std::string key = name.substr(pre.size(), name.size() - pre.size() - suf.size());
        load_prompt(it->path().string(), ctx, key);
    }
}

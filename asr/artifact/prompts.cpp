/*
 * Reads prompt tables into kha_prompts. A table is a sequence of little-endian 32-bit words: a
 * count-prefixed list of ids before the audio, a list after it, the audio token id, and a list of
 * end ids. load_prompt builds two after-variants, one with the empty-think suffix removed, and
 * merges the end ids into a set shared by all tables. load_all_prompts loads each prompt.KEY.bin
 * in a directory and records the failures by key.
 */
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
        // The first check keeps b.size() - pos from wrapping.
        if (pos > b.size() || b.size() - pos < 4) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(b.data() + pos);
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        pos += 4;
        return true;
    }
    // False with *why set when the list is longer than a table may hold.
    bool list(std::vector<int32_t>& out, std::string* why) {
        uint32_t count;
        if (!next(count)) return false;
        if (count > kha_prompt_max_ids) {
            if (why) *why = "a list of " + std::to_string(count) + " ids is longer than the " +
                            std::to_string(kha_prompt_max_ids) + " a prompt table may hold";
            return false;
        }
        // The count is checked against the words left before resize, so a large count in a short
        // file fails without allocating.
        if (count > (b.size() - pos) / 4) return false;
        out.resize(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t v = 0;
            // Cannot fail, since the check above guaranteed count words remain.
            next(v);
            out[i] = static_cast<int32_t>(v);
        }
        return true;
    }
};

}  // namespace

bool load_prompt(const std::string& path, kha_prompts& ctx, const std::string& key, std::string* why) {
    // One byte past the longest valid table tells a longer file, which is
    // not read further.
    std::vector<char> bytes;
    if (!read_file_prefix(path, kha_prompt_max_bytes + 1, bytes, why)) return false;
    if (bytes.size() > kha_prompt_max_bytes) {
        if (why) *why = "the file is longer than the " + std::to_string(kha_prompt_max_bytes) +
                        " bytes a prompt table can hold";
        return false;
    }
    word_reader r{bytes};
    std::vector<int32_t> before, after, eos;
    uint32_t audio_id;
    std::string too_long;
    if (!r.list(before, &too_long) || !r.list(after, &too_long) || !r.next(audio_id) || !r.list(eos, &too_long)) {
        if (why) *why = too_long.empty() ? "the table ends before the last field its counts announce" : too_long;
        return false;
    }

    PromptSet ps;
    ps.before = std::move(before);
    ps.after_no_thinking = after;
    const size_t k = EMPTY_THINK_SUFFIX.size();
    // after_thinking drops the suffix when after ends with it; after_no_thinking kept the full
    // list.
    if (after.size() >= k && std::equal(EMPTY_THINK_SUFFIX.begin(), EMPTY_THINK_SUFFIX.end(), after.end() - k))
        after.resize(after.size() - k);
    ps.after_thinking = std::move(after);

    // Each table overwrites audio_id, so the last one loaded decides its value.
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
        // 12 is one more than the lengths of "prompt." and ".bin" together, so the key is at least
        // one character.
        if (name.size() < 12 || name.compare(0, pre.size(), pre) != 0 ||
            name.compare(name.size() - suf.size(), suf.size(), suf) != 0)
            continue;
        const std::string key = name.substr(pre.size(), name.size() - pre.size() - suf.size());
        std::string why;
        // A failed table is recorded under its key, and the scan goes on with the next entry.
        if (!load_prompt(it->path().string(), ctx, key, &why)) ctx.unreadable[key] = {it->path().string(), why};
    }
}

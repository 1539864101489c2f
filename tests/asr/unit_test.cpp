// Unit tests of the artifact readers, the log-mel front end and the greedy choice.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "context.h"
#include "decoder.h"
#include "ggml-backend-impl.h"
#include "detok.h"
#include "ggml-cpu.h"
#include "gguf_loader.h"
#include "mel.h"
#include "prompts.h"
#include "temp_files.hpp"

namespace fs = std::filesystem;

namespace {

// Little-endian bytes, low byte first: 0x01020304 becomes "\x04\x03\x02\x01".
std::string u32le(uint32_t v) {
    return std::string{char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
}

// Writes the low 32 bits first, as a little-endian u64.
std::string u64le(uint64_t v) { return u32le(uint32_t(v)) + u32le(uint32_t(v >> 32)); }

// Builds the detokenizer layout: a u32 entry count, then for each entry a u16 little-endian length
// and its bytes. {"a"} gives 01 00 00 00 01 00 61.
std::string detok_bytes(const std::vector<std::string>& entries) {
    std::string b = u32le(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) b += std::string{char(e.size() & 0xff), char(e.size() >> 8)} + e;
    return b;
}

// Builds the prompt table layout: the before list, the after list, the audio id and the eos list.
// Each list is a u32 count followed by u32 ids. ({1}, {2}, 3, {4}) gives 8 + 8 + 4 + 8 = 28 bytes.
std::string prompt_bytes(const std::vector<int32_t>& before, const std::vector<int32_t>& after, int32_t audio_id,
                         const std::vector<int32_t>& eos) {
    std::string b;
    auto list = [&](const std::vector<int32_t>& v) {
        b += u32le(static_cast<uint32_t>(v.size()));
        for (int32_t x : v) b += u32le(static_cast<uint32_t>(x));
    };
    list(before);
    list(after);
    b += u32le(static_cast<uint32_t>(audio_id));
    list(eos);
    return b;
}

}  // namespace

// Ids index the table. The decoded bytes are cut at the end of their longest valid UTF-8 prefix:
// "a\xC3b" keeps only "a", because 'b' cannot continue the C3 lead byte.
TEST(Detok, DecodeTable) {
    TempDir d;
    write_bytes(d.file("detok.bin"), detok_bytes({"a", "\xC3", "b", "\xE2\x82\xAC"}));
    Detok t;
    ASSERT_TRUE(t.load(d.file("detok.bin")));
    ASSERT_EQ(t.table.size(), 4u);
    const struct {
        std::vector<int32_t> ids;
        std::string text;
    } cases[] = {
        {{0, 1, 2}, "a"},             // lone lead byte drops the rest
        {{0, -1, 4, 2}, "ab"},        // negative and past-the-table ids skipped
        {{3, 0}, "\xE2\x82\xAC" "a"},  // a whole three-byte character stays
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(t.decode(c.ids.data(), c.ids.size()), c.text);
}

TEST(Detok, EmptyTableAndBrokenFiles) {
    TempDir d;
    Detok t;
    write_bytes(d.file("empty.bin"), u32le(0));
    ASSERT_TRUE(t.load(d.file("empty.bin")));
    const int32_t ids[] = {0, 1};
    EXPECT_EQ(t.decode(ids, 2), "");

    // A table that is already set shows that each failed load leaves it untouched.
    t.table = {"keep"};
    const std::string broken[] = {
        "\x01\x00",                                  // shorter than the count
        u32le(0x7fffffff) + "\x01\x00" "a",          // count far past the bytes
        u32le(2) + std::string("\x01\x00" "a" "\x05\x00" "ab", 7),  // ends inside an entry
        u32le(1) + "\x01",                           // ends inside a length
        u32le(1) + std::string("\x03\x00" "ab", 4),  // the entry runs one byte past the end
    };
    for (const auto& b : broken) {
        write_bytes(d.file("bad.bin"), b);
        EXPECT_FALSE(t.load(d.file("bad.bin")));
        EXPECT_EQ(t.table, std::vector<std::string>{"keep"});
    }
    // A file that does not exist fails the same way.
    EXPECT_FALSE(t.load(d.file("missing.bin")));
}

TEST(Detok, Utf8Prefix) {
    const struct {
        std::string in;
        size_t len;
    } cases[] = {
        {"abc", 3},
        {"\xC2\x80", 2},
        {"\xC1\x80", 0},          // overlong lead
        {"a\xE0\x9F\x80", 1},     // E0 needs A0..BF
        {"\xE0\xA0\x80", 3},
        {"\xED\xA0\x80", 0},      // surrogates
        {"\xED\x9F\xBF", 3},
        {"\xF0\x8F\x80\x80", 0},  // F0 needs 90..BF
        {"\xF4\x90\x80\x80", 0},  // past U+10FFFF
        {"\xF4\x8F\xBF\xBF", 4},
        {"x\xF0\x9F\x98", 1},     // cut four-byte sequence
        {"\x80x", 0},
        {"a\xF5\x80\x80\x80", 1},
    };
    // Each case expects the length of the longest prefix that is valid UTF-8.
    for (const auto& c : cases) EXPECT_EQ(valid_utf8_prefix_len(c.in.data(), c.in.size()), c.len) << c.in;
}

// The cases show that after_thinking is after_no_thinking with a trailing 151667, 271, 151668, 271
// removed when that sequence is present. Otherwise the list is kept whole, as {151667, 271} shows.
TEST(Prompts, ThinkingSuffixAndEos) {
    TempDir d;
    const struct {
        std::vector<int32_t> after, thinking;
    } cases[] = {
        {{10, 151667, 271, 151668, 271}, {10}},
        {{151667, 271, 151668, 271}, {}},
        {{151667, 271}, {151667, 271}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        kha_prompts p;
        write_bytes(d.file("p.bin"), prompt_bytes({1, 2}, c.after, 77, {5}));
        ASSERT_TRUE(load_prompt(d.file("p.bin"), p, "k"));
        EXPECT_EQ(p.prompts["k"].before, (std::vector<int32_t>{1, 2}));
        EXPECT_EQ(p.prompts["k"].after_no_thinking, c.after);
        EXPECT_EQ(p.prompts["k"].after_thinking, c.thinking);
        EXPECT_EQ(p.audio_id, 77);
    }
    // Each load adds its eos ids to one set and overwrites audio_id. Bytes past the last list are
    // accepted.
    kha_prompts p;
    write_bytes(d.file("a.bin"), prompt_bytes({}, {}, 1, {5, 6}));
    write_bytes(d.file("b.bin"), prompt_bytes({}, {}, 2, {6, 7}) + "trailing bytes");
    ASSERT_TRUE(load_prompt(d.file("a.bin"), p, "a"));
    ASSERT_TRUE(load_prompt(d.file("b.bin"), p, "b"));
    EXPECT_EQ(p.eos, (std::set<int32_t>{5, 6, 7}));
    EXPECT_EQ(p.audio_id, 2);

    // Cut files fail before anything changes.
    const std::string full = prompt_bytes({1}, {2}, 3, {4});
    // With full at 28 bytes: cut 0 is empty, 3 ends inside the first count, 8 ends just after the
    // before list, and 27 is one byte short of the eos id.
    for (size_t cut : {size_t(0), size_t(3), size_t(8), full.size() - 1}) {
        write_bytes(d.file("cut.bin"), full.substr(0, cut));
        EXPECT_FALSE(load_prompt(d.file("cut.bin"), p, "cut"));
    }
    // A count of 0x40000000 ids is past the 1048576 a table may hold, so the count alone refuses
    // the file.
    write_bytes(d.file("huge.bin"), u32le(0x40000000));
    EXPECT_FALSE(load_prompt(d.file("huge.bin"), p, "huge"));
    // Failed loads add no key and leave audio_id from the last good load.
    EXPECT_EQ(p.prompts.count("cut") + p.prompts.count("huge"), 0u);
    EXPECT_EQ(p.audio_id, 2);

    // Lists and files longer than a prompt table may hold are refused with
    // their reason; the longest list is taken.
    const std::string empty = u32le(0) + u32le(0) + u32le(7) + u32le(0);
    // An after list of exactly kha_prompt_max_ids zero ids: 4 + 4 + 4 × 1048576 + 4 + 4 bytes. It
    // must load.
    const std::string longest = u32le(0) + u32le(kha_prompt_max_ids) + std::string(4 * kha_prompt_max_ids, '\0') +
                                u32le(7) + u32le(0);
    const struct {
        std::string bytes;
        std::string why;  // "" when the table loads
    } limits[] = {
        {u32le(kha_prompt_max_ids + 1), "a list of 1048577 ids is longer than the 1048576 a prompt table may hold"},
        {empty.substr(0, 12) + u32le(0xffffffffu),
         "a list of 4294967295 ids is longer than the 1048576 a prompt table may hold"},
        {u32le(kha_prompt_max_ids), "the table ends before the last field its counts announce"},
        {longest, ""},
        {empty + std::string(kha_prompt_max_bytes - empty.size(), '\1'), ""},
        {empty + std::string(kha_prompt_max_bytes + 1 - empty.size(), '\1'),
         "the file is longer than the 12582928 bytes a prompt table can hold"},
    };
    // The second case puts 0xffffffff in the eos count after the 12 bytes of two empty lists and
    // the audio id. The third announces the maximum count but holds no ids. The last two pad empty
    // with '\1' to exactly kha_prompt_max_bytes, which loads, and to one byte more, which is
    // refused by size alone.
    for (const auto& c : limits) {
        write_bytes(d.file("limit.bin"), c.bytes);
        std::string why;
        EXPECT_EQ(load_prompt(d.file("limit.bin"), p, "limit", &why), c.why.empty()) << c.why;
        EXPECT_EQ(why, c.why);
    }
}

// Only names of the form prompt.<key>.bin with a non-empty key are taken. prompt.bin, prompt..bin,
// the .txt file and xprompt.fr.bin add no key.
TEST(Prompts, FolderScan) {
    TempDir d;
    const std::string ok = prompt_bytes({1}, {2}, 3, {4});
    for (const char* name : {"prompt.bin", "prompt..bin", "prompt.x.bin", "prompt.de.bin", "prompt.de.txt",
                             "xprompt.fr.bin"})
        write_bytes(d.file(name), ok);
    // A single byte cannot hold even the first count.
    write_bytes(d.file("prompt.bad.bin"), "\x05");
    kha_prompts p;
    load_all_prompts(d.path.string(), p);
    std::vector<std::string> keys;
    for (const auto& kv : p.prompts) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"de", "x"}));
    // The table that cannot be read is left out, with its path and reason.
    ASSERT_EQ(p.unreadable.size(), 1u);
    EXPECT_EQ(p.unreadable.begin()->first, "bad");
    EXPECT_EQ(p.unreadable.begin()->second.path, d.file("prompt.bad.bin"));
    EXPECT_EQ(p.unreadable.begin()->second.reason, "the table ends before the last field its counts announce");
    // A folder that does not exist is not an error and adds nothing.
    load_all_prompts(d.file("no-such-folder"), p);  // no entries, no failure
}

TEST(Gguf, KeysAndTensors) {
    TempDir d;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    {
        gguf_context* g = gguf_init_empty();
        gguf_set_val_u32(g, "decoder.hidden", 8);
        gguf_set_val_f32(g, "decoder.rms_eps", 1e-5f);
        ggml_init_params ip{16 * ggml_tensor_overhead() + 1024, nullptr, false};
        ggml_context* c = ggml_init(ip);
        ggml_tensor* t = ggml_new_tensor_2d(c, GGML_TYPE_F32, 3, 2);
        ggml_set_name(t, "w");
        for (int i = 0; i < 6; ++i) ggml_set_f32_1d(t, i, float(i));
        gguf_add_tensor(g, t);
        ASSERT_TRUE(gguf_write_to_file(g, d.file("dec.gguf").c_str(), false));
        gguf_free(g);
        g = gguf_init_empty();
        // A u32 key stored as f32 must fail the load.
        gguf_set_val_f32(g, "decoder.hidden", 8.0f);  // wrong type
        ASSERT_TRUE(gguf_write_to_file(g, d.file("badkey.gguf").c_str(), false));
        gguf_free(g);
        ggml_free(c);
    }
    qwen3 dec;
    ASSERT_TRUE(load_qwen3(d.file("dec.gguf"), cpu, dec));
    EXPECT_EQ(dec.hp.hidden, 8);
    EXPECT_FLOAT_EQ(dec.hp.rms_eps, 1e-5f);
    // Keys absent from the file take defaults: rope_theta 1e6 and vocab 151936.
    EXPECT_FLOAT_EQ(dec.hp.rope_theta, 1000000.0f);  // absent -> default
    EXPECT_EQ(dec.hp.vocab, 151936);
    ASSERT_NE(dec.get("w"), nullptr);
    float back[6];
    ggml_backend_tensor_get(dec.get("w"), back, 0, sizeof back);
    EXPECT_EQ(back[5], 5.0f);
    EXPECT_EQ(dec.L(0, "x"), nullptr);  // prints "[kha] missing tensor: layers.0.x"

    qwen3 bad;
    EXPECT_FALSE(load_qwen3(d.file("badkey.gguf"), cpu, bad));
    // The failed load leaves wctx null.
    EXPECT_EQ(bad.wctx, nullptr);

    // A failing load leaves the out-parameters and the map as they were.
    std::string data;
    {
        std::ifstream f(d.file("dec.gguf"), std::ios::binary);
        data.assign(std::istreambuf_iterator<char>(f), {});
    }
    // The tensor holds 6 floats (24 bytes), padded to 32. Cutting 16 bytes removes the 8 padding
    // bytes and the last 8 data bytes, floats 4 and 5, so the read of w comes back short.
    write_bytes(d.file("cut.gguf"), data.substr(0, data.size() - 16));  // past the 8 padding bytes
    // These sentinel pointers are only compared, to show that a failed load leaves its
    // out-parameters as they were.
    ggml_context* wctx = reinterpret_cast<ggml_context*>(0x1);
    ggml_backend_buffer_t wbuf = reinterpret_cast<ggml_backend_buffer_t>(0x2);
    kha_tensor_map map{{"keep", nullptr}};
    std::string why;
    EXPECT_EQ(kha_load_gguf(d.file("cut.gguf"), cpu, &wctx, &wbuf, map, {}, &why), nullptr);
    EXPECT_EQ(wctx, reinterpret_cast<ggml_context*>(0x1));
    EXPECT_EQ(wbuf, reinterpret_cast<ggml_backend_buffer_t>(0x2));
    EXPECT_EQ(map.size(), 1u);
    EXPECT_NE(why.find("short read"), std::string::npos) << why;
    // Without a why string a missing file still returns null.
    EXPECT_EQ(kha_load_gguf(d.file("missing.gguf"), cpu, &wctx, &wbuf, map), nullptr);

    // The callback runs once per tensor: one tensor here gives one call.
    int calls = 0;
    gguf_context* g = kha_load_gguf(d.file("dec.gguf"), cpu, &wctx, &wbuf, map, [&] { ++calls; });
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(map.count("w"), 1u);
    gguf_free(g);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    // Frees the weights that load_qwen3 gave dec.
    dec.release();
    ggml_backend_free(cpu);
}

TEST(Gguf, CpuTensorsInTheMappedFileOrTheirOwnMemory) {
    // The same two tensors at ggml's 32-byte alignment, and at 8 bytes, where
    // the second one's data lies off it in the file. Mapped, the tensors point
    // into the file when aligned; otherwise, and always when copied, they lie
    // in the loader's own block, each at the CPU alignment.
    TempDir d;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    struct Case {
        uint32_t alignment;
        kha_host_weights mode;
        bool in_file;
    };
    for (const Case& c : {Case{32, kha_host_weights::map, true}, Case{8, kha_host_weights::map, false},
                          Case{32, kha_host_weights::copy, false}, Case{8, kha_host_weights::copy, false}}) {
        const std::string label = std::to_string(c.alignment) + (c.mode == kha_host_weights::map ? " map" : " copy");
        const std::string path = d.file("a" + std::to_string(c.alignment) + ".gguf");
        // Written by hand: ggml's writer keeps 32-byte offsets whatever the key says.
        std::string head = "GGUF" + u32le(3) + u64le(2) + u64le(1) + u64le(17) + "general.alignment" + u32le(4) +
                           u32le(c.alignment);
        std::string data;
        for (auto [name, n] : {std::pair{"a", 3}, std::pair{"b", 5}}) {
            // Tensor info: name length 1, the name, 1 dimension, its length, the F32 type, and the
            // offset relative to the start of the data section.
            head += u64le(1) + name + u32le(1) + u64le(uint64_t(n)) + u32le(GGML_TYPE_F32) + u64le(data.size());
            for (int i = 0; i < n; ++i) {
                // a holds 30, 31, 32 and b holds 50 to 54.
                const float v = float(10 * n + i);
                data.append(reinterpret_cast<const char*>(&v), sizeof v);
            }
            // a's 12 bytes pad to 16 at 8-byte alignment and to 32 at 32, so b starts at data
            // offset 16 or 32.
            data.resize((data.size() + c.alignment - 1) / c.alignment * c.alignment, '\0');
        }
        // Padding the header makes the data section start at a multiple of the alignment. With 8,
        // that leaves b only 8-aligned in the file.
        head.resize((head.size() + c.alignment - 1) / c.alignment * c.alignment, '\0');
        write_bytes(path, head + data);
        ggml_context* wctx = nullptr;
        ggml_backend_buffer_t wbuf = nullptr;
        kha_tensor_map map;
        kha_weight_memory memory;
        gguf_context* g = kha_load_gguf(path, cpu, &wctx, &wbuf, map, {}, nullptr, &memory, c.mode);
        ASSERT_NE(g, nullptr) << label;
        EXPECT_TRUE(ggml_backend_buffer_is_host(wbuf));
        const kha_file_map& file = memory.file;
        const auto* block = static_cast<const uint8_t*>(memory.block.data());
        // A file map exists only when the tensors point into it, and the loader's block only when
        // they were copied.
        EXPECT_EQ(file.size() != 0, c.in_file) << label;
        EXPECT_EQ(block != nullptr, !c.in_file) << label;
        for (auto [name, n] : {std::pair{"a", 3}, std::pair{"b", 5}}) {
            const ggml_tensor* t = map.at(name);
            const auto* at = static_cast<const uint8_t*>(t->data);
            // Whether mapped or copied, every tensor lies at a 32-byte boundary.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 32, 0u) << label << " " << name;
            if (c.in_file)
                EXPECT_TRUE(at >= file.data() && at + ggml_nbytes(t) <= file.data() + file.size()) << label << name;
            else
                EXPECT_TRUE(at >= block && at + ggml_nbytes(t) <= block + memory.block.size()) << label << name;
            float back[5];
            ggml_backend_tensor_get(t, back, 0, size_t(n) * sizeof(float));
            for (int i = 0; i < n; ++i) EXPECT_EQ(back[i], float(10 * n + i)) << label << " " << name;
        }
        gguf_free(g);
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
    }
    ggml_backend_free(cpu);
}

TEST(Gguf, LargeFilesAreReadWholeBySeveralThreads) {
    // 56 MiB of tensors of uneven sizes: the read is shared among
    // threads at points inside tensors; every byte must land in its place,
    // in host memory of ggml's own allocation and of the loader's block.
    TempDir d;
    // 14 Mi + 34 floats, about 56 MiB, in sizes that are not multiples of any split point.
    const std::vector<int64_t> sizes{(3 << 20) + 3, 1, (5 << 20) + 5, 17, (4 << 20) + 7, (2 << 20) + 1};
    std::vector<std::vector<float>> values;
    {
        gguf_context* g = gguf_init_empty();
        // no_alloc is true: each tensor points at its vector, so the context holds only the tensor
        // headers.
        ggml_init_params ip{sizes.size() * ggml_tensor_overhead() + 1024, nullptr, true};
        ggml_context* c = ggml_init(ip);
        for (size_t i = 0; i < sizes.size(); ++i) {
            values.emplace_back(size_t(sizes[i]));
            // Values depend on both the tensor index and the position, so a byte copied to the
            // wrong place shows up in the memcmp.
            for (size_t k = 0; k < values[i].size(); ++k) values[i][k] = float(i * 1000003 + k);
            ggml_tensor* t = ggml_new_tensor_1d(c, GGML_TYPE_F32, sizes[i]);
            ggml_format_name(t, "t%zu", i);
            t->data = values[i].data();
            gguf_add_tensor(g, t);
        }
        ASSERT_TRUE(gguf_write_to_file(g, d.file("big.gguf").c_str(), false));
        gguf_free(g);
        ggml_free(c);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    // Without a kha_weight_memory the tensors go in ggml's own buffer. With one, they go in the
    // loader's block.
    for (bool own_block : {false, true}) {
        ggml_context* wctx = nullptr;
        ggml_backend_buffer_t wbuf = nullptr;
        kha_tensor_map map;
        kha_weight_memory memory;
        int calls = 0;
        gguf_context* g = kha_load_gguf(d.file("big.gguf"), cpu, &wctx, &wbuf, map, [&] { ++calls; }, nullptr,
                                        own_block ? &memory : nullptr);
        ASSERT_NE(g, nullptr) << own_block;
        // One callback per tensor: 6.
        EXPECT_EQ(calls, int(sizes.size()));
        EXPECT_EQ(memory.block.data() != nullptr, own_block);
        for (size_t i = 0; i < sizes.size(); ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "t%zu", i);
            const ggml_tensor* t = map.at(name);
            EXPECT_EQ(std::memcmp(t->data, values[i].data(), values[i].size() * sizeof(float)), 0)
                << "t" << i << " own block " << own_block;
        }
        gguf_free(g);
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
    }
    ggml_backend_free(cpu);
}

TEST(Gguf, OneOpenOfTheFilePerLoad) {
    // The file that was checked is the file parsed and read: one open, so a
    // path changed meanwhile cannot mix two files or block on a FIFO.
    TempDir d;
    {
        gguf_context* g = gguf_init_empty();
        ggml_init_params ip{4 * ggml_tensor_overhead() + 1024, nullptr, false};
        ggml_context* c = ggml_init(ip);
        ggml_tensor* t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 64);
        ggml_set_name(t, "w");
        for (int i = 0; i < 64; ++i) ggml_set_f32_1d(t, i, float(i));
        gguf_add_tensor(g, t);
        ASSERT_TRUE(gguf_write_to_file(g, d.file("one.gguf").c_str(), false));
        gguf_free(g);
        ggml_free(c);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    // Mode 0 copies without a kha_weight_memory, mode 1 copies with one, and mode 2 maps the file.
    for (int mode = 0; mode < 3; ++mode) {
        const int watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch_fd, 0);
        const int file_watch = inotify_add_watch(watch_fd, d.file("one.gguf").c_str(), IN_OPEN);
        ASSERT_GE(file_watch, 0);
        // The folder's events come between the file's, which inotify would
        // otherwise merge into one when two opens follow each other.
        ASSERT_GE(inotify_add_watch(watch_fd, d.path.c_str(), IN_OPEN), 0);
        ggml_context* wctx = nullptr;
        ggml_backend_buffer_t wbuf = nullptr;
        kha_tensor_map map;
        kha_weight_memory memory;
        gguf_context* g = kha_load_gguf(d.file("one.gguf"), cpu, &wctx, &wbuf, map, {}, nullptr,
                                        mode == 0 ? nullptr : &memory,
                                        mode == 2 ? kha_host_weights::map : kha_host_weights::copy);
        ASSERT_NE(g, nullptr) << mode;
        int opens = 0;
        alignas(inotify_event) char events[4096];
        // The watch is non-blocking, so read returns -1 once the queue is drained, which ends the
        // loop.
        for (ssize_t n; (n = read(watch_fd, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                opens += e->wd == file_watch && (e->mask & IN_OPEN) != 0;
                // Each event is a header followed by a name field e->len bytes long.
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
        }
        EXPECT_EQ(opens, 1) << "mode " << mode;
        close(watch_fd);
        gguf_free(g);
        ggml_backend_buffer_free(wbuf);
        ggml_free(wctx);
    }
    ggml_backend_free(cpu);
}

TEST(Mel, FramesReflectionAndLevels) {
    MelFrontend fe;
    // A constant filter bank, so silence gives the same level in every band and frame.
    fe.mel_filters.assign(static_cast<size_t>(fe.n_mels) * fe.bins, 0.01f);
    fe.init();
    // A 400-sample window that starts at 0 but does not end at 0 is periodic rather than
    // symmetric.
    EXPECT_DOUBLE_EQ(fe.window[0], 0.0);
    EXPECT_GT(fe.window[399], 0.0);  // periodic window

    const float s[] = {10, 11, 12, 13, 14};
    // Reflection does not repeat the edge sample: -1 maps to s[1] and 5 maps to s[3]. The pattern
    // repeats every 2 × (5 − 1) = 8, so -200 matches 200 % 8 = 0, which is s[0]. With one sample,
    // every index gives s[0].
    EXPECT_EQ(MelFrontend::reflect(s, 5, -1), 11);
    EXPECT_EQ(MelFrontend::reflect(s, 5, 5), 13);
    EXPECT_EQ(MelFrontend::reflect(s, 5, -200), MelFrontend::reflect(s, 5, 200 % 8));
    EXPECT_EQ(MelFrontend::reflect(s, 1, 7), 10);

    // One frame per 160 samples, with a partial hop dropped: 16159 / 160 = 100.99 still gives 100
    // frames.
    for (auto [n, frames] : {std::pair{64000, 400}, {16000, 100}, {16159, 100}}) {
        std::vector<float> silence(static_cast<size_t>(n), 0.0f);
        int32_t T = 0;
        const auto out = fe.log_mel(silence.data(), n, T);
        EXPECT_EQ(T, frames);
        ASSERT_EQ(out.size(), static_cast<size_t>(T) * 128);
        // On the output scale (raw + 4) * 0.25 that the level check below inverts, -1.5 stands for
        // a raw level of -10.
        EXPECT_FLOAT_EQ(out.front(), -1.5f);
        EXPECT_FLOAT_EQ(out.back(), -1.5f);
    }

    // A band 100 dB under the loudest sits on the floor (M - 8 + 4) * 0.25.
    fe.mel_filters.assign(static_cast<size_t>(fe.n_mels) * fe.bins, 0.0f);
    for (int k = 0; k < fe.bins; ++k) {
        // The bank is stored bin-major with 128 bands per bin. Band 0 takes every bin at weight 1
        // and band 1 at 1e-10, which is 100 dB lower.
        fe.mel_filters[static_cast<size_t>(k) * 128 + 0] = 1.0f;
        fe.mel_filters[static_cast<size_t>(k) * 128 + 1] = 1e-10f;
    }
    std::vector<float> tone(16000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(std::sin(i * 0.3));
    int32_t T = 0;
    const auto out = fe.log_mel(tone.data(), 16000, T);
    float M = -1e30f;
    // The output is band-major, so the first T values are band 0 across all frames.
    for (int t = 0; t < T; ++t) M = std::max(M, out[static_cast<size_t>(t)]);
    // Index T + 50 is band 1 at frame 50.
    const float band1 = out[static_cast<size_t>(T) + 50];
    // M * 4 - 4 turns M back into a raw level, and the floor is that level minus 8, rescaled.
    EXPECT_NEAR(band1, (M * 4.0f - 4.0f - 8.0f + 4.0f) * 0.25f, 1e-5f);
}

TEST(Greedy, Argmax) {
    const float nan = std::nanf("");
    // On ties the first index wins: 3, not 7. A NaN in the first place is returned, and a NaN
    // later on is passed over.
    EXPECT_EQ(kha_argmax({0, 0, 0, 5, 0, 0, 0, 5}), 3);
    EXPECT_EQ(kha_argmax({nan, 1, 2}), 0);
    EXPECT_EQ(kha_argmax({1, nan, 2}), 2);
    EXPECT_EQ(kha_argmax({-3}), 0);
}

namespace {

// Runs `body` in a child with standard error captured; gives the child's
// wait status and its standard error.
std::pair<int, std::string> in_child(void (*body)()) {
    int fds[2];
    if (pipe(fds) != 0) return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard error goes into the pipe.
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        body();
        // _exit leaves the child without running the parent's exit handlers or test teardown.
        _exit(0);
    }
    // The parent closes its write end, so read sees end of file once the child exits.
    close(fds[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {status, err};
}

}  // namespace

TEST(GgmlFailures, AbortIsOneLineWithoutDebuggerFork) {
    // Set before the fork, so the child inherits it.
    kha_quiet_ggml_aborts();
    const auto [status, err] = in_child([] { GGML_ABORT("test abort %d", 7); });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
    EXPECT_EQ(err.rfind("[kha] ggml aborted: ", 0), 0u) << err;
    EXPECT_NE(err.find("test abort 7\n"), std::string::npos) << err;
    // Exactly one newline means the abort produced a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(GgufLoader, EpsChecks) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Zero is accepted. Negative, NaN and infinite values are refused.
    for (float ok : {0.0f, 1e-6f, 1e-5f, 0.5f}) EXPECT_TRUE(kha_check_eps("k", ok, "f")) << ok;
    for (float bad : {nan, -nan, -1e-6f, -1.0f, inf, -inf}) EXPECT_FALSE(kha_check_eps("k", bad, "f")) << bad;
    // A rotary base: finite and above 0.
    for (float ok : {1e-30f, 1.0f, 1e6f, std::numeric_limits<float>::max()})
        EXPECT_TRUE(kha_check_positive("k", ok, "f")) << ok;
    // The rotary base must be finite and strictly above 0, so -0.0 is refused as well.
    for (float bad : {nan, inf, -inf, 0.0f, -0.0f, -1.0f}) EXPECT_FALSE(kha_check_positive("k", bad, "f")) << bad;
}

namespace {

// A CPU backend whose weight buffers cannot be allocated: the allocation
// throws, as a Vulkan device out of memory does.
ggml_backend_buffer_type g_throwing_buft;
ggml_backend_device g_throwing_dev;

// Every allocation from this buffer type throws std::bad_alloc.
ggml_backend_buffer_t throwing_alloc(ggml_backend_buffer_type_t, size_t) { throw std::bad_alloc(); }
ggml_backend_buffer_type_t throwing_buft_of(ggml_backend_dev_t) { return &g_throwing_buft; }

// glibc's count of bytes in use: allocated in the arenas (uordblks) plus those held in mmapped
// blocks (hblkhd).
size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

}  // namespace

TEST(Gguf, FailedAllocationFreesTheContexts) {
    TempDir d;
    {
        gguf_context* g = gguf_init_empty();
        // no_alloc with every tensor pointing at one float keeps the writer's memory small for
        // 4000 tensors.
        ggml_init_params ip{4000 * ggml_tensor_overhead() + 1024, nullptr, true};
        ggml_context* c = ggml_init(ip);
        std::vector<float> one{1.0f};
        for (int i = 0; i < 4000; ++i) {
            ggml_tensor* t = ggml_new_tensor_1d(c, GGML_TYPE_F32, 1);
            ggml_format_name(t, "t%d", i);
            t->data = one.data();
            gguf_add_tensor(g, t);
        }
        ASSERT_TRUE(gguf_write_to_file(g, d.file("many.gguf").c_str(), false));
        gguf_free(g);
        ggml_free(c);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    // Copies of the CPU buffer type, the device and the backend, with the allocation and the
    // device's buffer-type lookup replaced. A load that gets its buffer type through this
    // backend's device meets the throwing allocator.
    g_throwing_buft = *ggml_backend_get_default_buffer_type(cpu);
    g_throwing_buft.iface.alloc_buffer = throwing_alloc;
    g_throwing_dev = *cpu->device;
    g_throwing_dev.iface.get_buffer_type = throwing_buft_of;
    ggml_backend throwing = *cpu;
    throwing.device = &g_throwing_dev;

    const auto attempt = [&] {
        ggml_context* wctx = nullptr;
        ggml_backend_buffer_t wbuf = nullptr;
        kha_tensor_map map;
        std::string why;
        EXPECT_EQ(kha_load_gguf(d.file("many.gguf"), &throwing, &wctx, &wbuf, map, {}, &why), nullptr);
        EXPECT_NE(why.find("cannot allocate the tensor buffer"), std::string::npos) << why;
    };
    // One attempt runs before the measurement, so allocations made only once are not counted as
    // growth.
    attempt();
    const size_t before = heap_in_use();
    for (int i = 0; i < 20; ++i) attempt();
    // Each leaked attempt would keep both contexts of 4000 tensors (over a
    // megabyte); retries must not grow.
    EXPECT_LT(heap_in_use(), before + (2u << 20));
    ggml_backend_free(cpu);
}

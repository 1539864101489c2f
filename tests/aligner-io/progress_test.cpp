/*
 * Tests progress reporting built on process-wide atomic counters. Counting calls change nothing
 * until ENABLED is set, and completion calls print to standard error. Parsers for the heartbeat
 * interval and for native progress lines reject anything outside narrow formats, while the
 * heartbeat line and environment start-up read the same counters. A counting reader feeds bytes
 * read into PENDING_BYTES, and whole MiB of those bytes become WORK. Because every test shares
 * these counters, the fixture resets them all first, and tests that expect counting switch ENABLED
 * on themselves.
 */
#include "driver/progress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>

#include "core/error.hpp"
#include "test_util.hpp"

namespace kp = kyo::progress;

// The counters are process-wide; each test starts from reporting off and
// zero counters (ctest runs every test in its own process anyway).
class Progress : public testing::Test {
protected:
    void SetUp() override {
        kp::ENABLED.store(false);
        kp::WORK.store(0);
        kp::DONE.store(0);
        kp::TOTAL.store(0);
        kp::PENDING_BYTES.store(0);
        kp::PHASE.store(0);
    }
};

// Accepted intervals run from 1000 to 60000 inclusive, and surrounding whitespace is trimmed,
// including no-break and ideographic spaces. The five-character 01000 passes but the six-character
// 001000 does not. Signs, exponents, decimals, blank text and invalid UTF-8 all give nullopt.
TEST_F(Progress, ParseIntervalMs) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    } cases[] = {
        {"1000", 1000},   {"60000", 60000}, {"  2500 \t", 2500}, {"01000", 1000},
        {"\u00a01500\u3000", 1500},
        {"999", std::nullopt}, {"60001", std::nullopt}, {"001000", std::nullopt},
        {"+1000", std::nullopt}, {"1e3", std::nullopt}, {"1000.0", std::nullopt},
        {"", std::nullopt}, {"   ", std::nullopt}, {"-1000", std::nullopt},
        {"\xff" "1000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kp::parse_interval_ms(c.text), c.want) << c.text;
}

// The line must start with exactly the progress prefix. index must be 1 to 12 digits, and step 1
// to 19 digits: the 20-digit step is refused even though it fits in 64 bits. A trailing CR LF is
// allowed, but a trailing space is not.
TEST_F(Progress, ParseNativeProgress) {
    struct Case {
        const char* line;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"omni ctc progress: index=0 step=40", 40},
        {"omni ctc progress: index=3 step=90\r\n", 90},
        {"omni ctc progress: index=123456789012 step=9999999999999999999", 9999999999999999999ULL},
        {"omni ctc progress: index= step=4", std::nullopt},
        {"omni ctc progress: index=1 step=", std::nullopt},
        {"omni ctc progress: index=1234567890123 step=4", std::nullopt},
        {"omni ctc progress: index=1 step=12345678901234567890", std::nullopt},
        {"omni ctc progress: index=1 step=4 ", std::nullopt},
        {"omni ctc progress: index=x step=4", std::nullopt},
        {"omni ctc status: index=1 step=4", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(kp::parse_native_progress(c.line), c.want) << c.line;
}

// Blank lines, whitespace-only lines and lines starting with # are skipped, CR LF endings and a
// final line without a newline are handled, and 3 items are counted. A missing file counts as 0,
// and so does a whole file containing invalid UTF-8, even when a valid line comes before it.
TEST_F(Progress, CountManifestItems) {
    kyo::test::TempDir dir;
    const std::string p = dir.path() + "/batch.jsonl";
    std::ofstream(p) << "{\"id\":\"a\"}\r\n\n   \n# comment\n{\"id\":\"b\"}\n  {\"id\":\"c\"}";
    EXPECT_EQ(kp::count_manifest_items(p), 3u);
    EXPECT_EQ(kp::count_manifest_items(dir.path() + "/missing.jsonl"), 0u);
    std::ofstream(dir.path() + "/bad.jsonl") << "{\"id\":\"a\"}\n\xff\xfe\n";
    EXPECT_EQ(kp::count_manifest_items(dir.path() + "/bad.jsonl"), 0u);
}

TEST_F(Progress, CountersOffChangeNothing) {
    ASSERT_FALSE(kp::ENABLED.load());
    kp::add_work(5);
    kp::add_bytes(10 * 1048576);
    kp::item_completed(3, 4);
    EXPECT_EQ(kp::WORK.load(), 0u);
    EXPECT_EQ(kp::DONE.load(), 0u);
    EXPECT_EQ(kp::PENDING_BYTES.load(), 0u);
}

// WORK follows the whole MiB of bytes reached. 1048575 bytes add nothing, one more byte reaches
// 1048576 and adds one, and two calls of 600000 bytes bring the total to 2248576, past 2097152,
// for a second unit.
TEST_F(Progress, BytesBecomeWorkPerMiB) {
    kp::ENABLED.store(true);
    const auto w0 = kp::WORK.load();
    kp::add_bytes(1048575);
    EXPECT_EQ(kp::WORK.load(), w0);
    kp::add_bytes(1);
    EXPECT_EQ(kp::WORK.load(), w0 + 1);
    kp::add_bytes(600000);
    kp::add_bytes(600000);
    EXPECT_EQ(kp::WORK.load(), w0 + 2);
}

// Adding UINT64_MAX to kCap - 1 must not wrap around; WORK stops at kCap.
TEST_F(Progress, WorkSaturatesAtCap) {
    kp::ENABLED.store(true);
    kp::add_work(kp::kCap - 1);
    kp::add_work(UINT64_MAX);
    EXPECT_EQ(kp::WORK.load(), kp::kCap);
}

// Only a rise in the completed count is printed, so 1/3 after 2/3 stays silent. DONE keeps the
// highest count, and WORK ends at 3 as well.
TEST_F(Progress, ItemCompletedAnnouncesIncreasingCounts) {
    kp::ENABLED.store(true);
    testing::internal::CaptureStderr();
    kp::item_completed(2, 3);
    kp::item_completed(1, 3);
    kp::item_completed(3, 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "kyo-aligner native CTC batch progress: 2/3 items completed\n"
              "kyo-aligner native CTC batch progress: 3/3 items completed\n");
    EXPECT_EQ(kp::DONE.load(), 3u);
    EXPECT_EQ(kp::WORK.load(), 3u);
}

// Unlike item_completed, this prints every call, even while reporting is off and even for repeats,
// and leaves DONE untouched.
TEST_F(Progress, NativeItemCompletedPrintsWhenOff) {
    ASSERT_FALSE(kp::ENABLED.load());
    testing::internal::CaptureStderr();
    kp::native_item_completed(1, 2);
    kp::native_item_completed(1, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kyo-aligner native CTC batch progress: 1/2 items completed\n"
              "kyo-aligner native CTC batch progress: 1/2 items completed\n");
    EXPECT_EQ(kp::DONE.load(), 0u);
}

// DONE above TOTAL is shown as TOTAL (3/3), and a TOTAL above 999999999999 is shown as that cap.
TEST_F(Progress, HeartbeatLineCapsAndClampsDone) {
    kp::TOTAL.store(3);
    kp::DONE.store(5);
    kp::WORK.store(7);
    kp::set_phase(kp::kPhaseViterbi);
    EXPECT_EQ(kp::heartbeat_line(), "kyo-aligner heartbeat: phase=viterbi items=3/3 work=7 elapsed_ms=0\n");
    kp::TOTAL.store(5000000000000ULL);
    kp::DONE.store(1);
    EXPECT_EQ(kp::heartbeat_line(),
              "kyo-aligner heartbeat: phase=viterbi items=1/999999999999 work=7 elapsed_ms=0\n");
}

// Starting the clock 900 ms in the past with a 1000 ms interval puts a heartbeat inside the 400 ms
// wait. The phase is prepare because the fixture reset PHASE to 0, and the second argument becomes
// TOTAL.
TEST_F(Progress, HeartbeatFromEnvironment) {
    setenv("KYO_ALIGNER_HEARTBEAT_MS", "1000", 1);
    testing::internal::CaptureStderr();
    kp::start_from_env(kp::Clock::now() - std::chrono::milliseconds(900), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(kp::ENABLED.load());
    EXPECT_EQ(kp::TOTAL.load(), 1u);
    EXPECT_NE(err.find("kyo-aligner heartbeat: phase=prepare items=0/1 work=0 elapsed_ms="), std::string::npos)
        << err;
}

// A value that is set but gives no interval is named once on standard error.
TEST_F(Progress, InvalidIntervalIsNoted) {
    const std::string tail = " is not a whole number of milliseconds from 1000 to 60000; no heartbeat\n";
    struct Case {
        const char* value;  // nullptr: unset
        std::string note;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {" \t", ""},
        {" 1000 ", ""},
        {"60000", ""},
        {"999", "kyo-aligner: KYO_ALIGNER_HEARTBEAT_MS=\"999\"" + tail},
        {"60001", "kyo-aligner: KYO_ALIGNER_HEARTBEAT_MS=\"60001\"" + tail},
        {"1000.0", "kyo-aligner: KYO_ALIGNER_HEARTBEAT_MS=\"1000.0\"" + tail},
        {"\xff" "1000", "kyo-aligner: KYO_ALIGNER_HEARTBEAT_MS (not UTF-8)" + tail},
        // Control characters are shown escaped, never raw.
        {"1\x1b[2J\b\r\v\xc2\x9b", "kyo-aligner: KYO_ALIGNER_HEARTBEAT_MS=\"1\\u{1b}[2J\\u{8}\\r\\u{b}\\u{9b}\"" + tail},
    };
    for (const Case& c : cases) {
        if (c.value) setenv("KYO_ALIGNER_HEARTBEAT_MS", c.value, 1);
        else unsetenv("KYO_ALIGNER_HEARTBEAT_MS");
        testing::internal::CaptureStderr();
        kp::note_invalid_interval_from_env();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.note) << (c.value ? c.value : "unset");
    }
    // Clears the variable so later tests in the same process do not inherit the last case's value.
    unsetenv("KYO_ALIGNER_HEARTBEAT_MS");
}

// The file is 3 MiB plus 10 bytes. A 10-byte read_exact and then read_to_end must together add
// exactly the file size to PENDING_BYTES, so neither read counts bytes twice. After that, reading
// past the end throws kyo::Error, and so does opening a missing file.
TEST_F(Progress, CountingReaderCountsEveryByteOnce) {
    kyo::test::TempDir dir;
    const std::string p = dir.path() + "/data.bin";
    std::ofstream(p, std::ios::binary) << std::string(3 * 1048576 + 10, 'x');
    kp::ENABLED.store(true);
    const auto b0 = kp::PENDING_BYTES.load();
    auto r = kp::CountingReader::open(p);
    char head[10];
    r.read_exact(head, sizeof head);
    std::string rest;
    r.read_to_end(rest);
    EXPECT_EQ(rest.size(), 3u * 1048576);
    EXPECT_EQ(kp::PENDING_BYTES.load() - b0, 3u * 1048576 + 10);
    EXPECT_THROW(r.read_exact(head, 1), kyo::Error);
    EXPECT_THROW(kp::CountingReader::open(dir.path() + "/none"), kyo::Error);
}

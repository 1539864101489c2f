/*
 * Tests how a native CTC runner's output is captured: reading the "frames=" and "vocab=" numbers,
 * the raw float32 and int32 files exchanged with it, and running scripts in its place. The run
 * test spawns a bash script and reads both of its pipes. While reading, it counts progress steps
 * into the process-wide progress::WORK counter. It then checks the exit status, the public error
 * texts and the shape text. Progress counting depends on progress::ENABLED, a shared flag, so it
 * is set just before the run and cleared just after.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "driver/child_process.hpp"
#include "driver/progress.hpp"
#include "driver/runner_capture.hpp"
#include "test_util.hpp"

using namespace kyo;
using namespace kyo::test;

TEST(RunnerCapture, ShapeReading) {
    auto s = parse_native_runner_shape("omni ctc transcribe ok: samples=16000 frames=49 vocab=32 ids=0");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->frames, 49u);
    EXPECT_EQ(s->vocab, 32u);
    // A shape needs both numbers. A key with no digits gives no shape, and so does a 23-digit
    // value, which is past the largest 64-bit size.
    EXPECT_FALSE(parse_native_runner_shape("frames=49 only"));
    EXPECT_FALSE(parse_native_runner_shape("frames= vocab=3"));
    EXPECT_FALSE(parse_native_runner_shape("frames=99999999999999999999999 vocab=3"));
    // The prefix is found inside a longer word, and the digits stop at the first non-digit, so
    // "xframes=7y" gives 7.
    EXPECT_EQ(parse_prefixed_usize("xframes=7y", "frames="), 7u);
}

TEST(RunnerCapture, RawFiles) {
    TempFolder t;
    std::string f32 = (t.path / "a.f32").string();
    std::vector<float> samples = {0.5f, -1.0f, 3.25f};
    write_f32_pcm(f32, samples);
    // Three floats at four bytes each make 12 bytes.
    EXPECT_EQ(read_file(f32).size(), 12u);
    EXPECT_EQ(read_f32_file(f32), samples);

    std::string ids = (t.path / "ids.i32").string();
    std::vector<std::size_t> good = {1, 2147483647};
    write_i32_ids(ids, good);
    // Ids are written as little-endian i32: 1 is 01 00 00 00 and 2147483647, the largest i32, is
    // ff ff ff 7f.
    EXPECT_EQ(read_file(ids), std::string("\x01\0\0\0\xff\xff\xff\x7f", 8));
    // 2147483648 is one past the largest i32, so its conversion fails.
    std::vector<std::size_t> bad = {1, 2147483648};
    EXPECT_EQ(error_chain([&] { write_i32_ids(ids, bad); }),
              "target token id 2147483648 does not fit in i32: out of range integral type conversion attempted");
    // The failed write leaves the file empty, holding neither the earlier good ids nor the leading
    // 1.
    EXPECT_EQ(read_file(ids), "");

    write_file(t.path / "seven", "1234567");
    std::string seven = (t.path / "seven").string();
    // Seven bytes is not a multiple of the four bytes per float.
    EXPECT_EQ(error_chain([&] { read_f32_file(seven); }), seven + " has non-f32 byte length 7");
    write_file(t.path / "empty", "");
    EXPECT_TRUE(read_f32_file((t.path / "empty").string()).empty());
    // rfind with position 0 checks only that the message starts with "open ".
    EXPECT_EQ(error_chain([&] { read_f32_file((t.path / "missing").string()); }).rfind("open ", 0), 0u);
    EXPECT_EQ(error_chain([&] { write_f32_pcm((t.path / "no/such/dir").string(), samples); }).rfind("create ", 0), 0u);
}

TEST(RunnerCapture, CapturesStreamsAndCountsProgress) {
    TempFolder t;
    // What the runner is given shows in its public texts: progress reporting
    // in its environment ("bad pcm"), an empty standard input ("out of
    // memory"); its last stderr line comes after 3000 others.
    write_file(t.path / "runner",
               "#!/bin/bash\n"
               "read -r line || echo 'out of memory' >&2\n"
               "[ \"${KHA_OMNI_PROGRESS:-unset}\" = 1 ] && echo 'bad pcm'\n"
               "echo 'omni ctc progress: index=0 step=5'\n"
               "echo 'omni ctc progress: index=0 step=3'\n"
               "for i in $(seq 1 3000); do echo \"noise line $i on stderr\" >&2; done\n"
               "echo 'detok load failed' >&2\n"
               "echo 'omni ctc progress: index=0 step=9'\n"
               "printf 'frames=3 vocab=4 no newline'\n"
               "exit 3\n",
               true);
    progress::ENABLED.store(true);
    std::uint64_t before = progress::WORK.load();
    RunnerOutput out = run_native_runner_captured({(t.path / "runner").string()});
    progress::ENABLED.store(false);
    // The work counter rises by the largest step seen for index 0, not by the sum 17. Step 5 adds
    // 5, step 3 adds nothing, and step 9 adds 4, for 9 in all.
    EXPECT_EQ(progress::WORK.load() - before, 9u);
    EXPECT_TRUE(WIFEXITED(out.status));
    EXPECT_EQ(WEXITSTATUS(out.status), 3);
    EXPECT_EQ(describe_exit_status(out.status), "exit status: 3");
    EXPECT_EQ(out.out.errors(), std::vector<std::string>{"kyo-aligner native CTC error: audio input was rejected"});
    // The last stdout piece has no line end, yet its frames and vocab are read; its other words
    // are left out.
    EXPECT_EQ(out.out.shape_text(), "frames=3 vocab=4");
    // The stderr reasons come from the empty stdin and from the last line after 3000 noise lines;
    // both still reach the error list.
    EXPECT_EQ(out.err.errors(), (std::vector<std::string>{"kyo-aligner native CTC error: memory allocation failed",
                                                          "kyo-aligner native CTC error: model load failed"}));

    // Without progress reporting, nothing is added to the environment.
    RunnerOutput off = run_native_runner_captured({(t.path / "runner").string()});
    // With progress off the script prints no "bad pcm", so stdout holds no reason.
    EXPECT_TRUE(off.out.errors().empty());
}

TEST(RunnerCapture, SignalsAndStartFailures) {
    TempFolder t;
    write_file(t.path / "die", "#!/bin/bash\nkill -KILL $$\n", true);
    RunnerOutput out = run_runner_collected({(t.path / "die").string()});
    EXPECT_EQ(describe_exit_status(out.status), "signal: 9 (SIGKILL)");
    // A runner program that does not exist makes the run throw.
    EXPECT_NE(error_chain([&] { run_native_runner_captured({(t.path / "missing").string()}); }), "no error");
    write_file(t.path / "both", "#!/bin/bash\necho out; echo err >&2; exit 0\n", true);
    RunnerOutput both = run_runner_collected({(t.path / "both").string()});
    // Tail text keeps each whole line with its line feed.
    EXPECT_EQ(both.out.tail_text(), "out\n");
    EXPECT_EQ(both.err.tail_text(), "err\n");
    EXPECT_TRUE(exit_success(both.status));
}

// A read error on a runner's output pipe, made where the driver reads it:
// this program's read() fails with EIO every read whose bytes hold the
// marker below, so a fake runner that prints the marker on one stream makes
// that stream's reading fail there. Its own executable, so that no other
// test reads through this read().
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/acoustic_run.hpp"
#include "driver/batch_run.hpp"
#include "driver/child_process.hpp"
#include "driver/runner_lines.hpp"
#include "fake_runner.hpp"

namespace {
constexpr char kMarker[] = "@@unreadable@@";
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
    const ssize_t got = syscall(SYS_read, fd, buf, n);
    if (got > 0 && memmem(buf, static_cast<size_t>(got), kMarker, sizeof kMarker - 1)) {
        errno = EIO;
        return -1;
    }
    return got;
}

using namespace kyo;
using namespace kyo::test;

// Each stream's read error is filed under that stream; the other stream is
// still read to its end.
TEST(RunnerReadErrors, FiledUnderTheirStream) {
    struct Case {
        const char* what;
        const char* script;
        int out, err;
        size_t err_bytes, out_bytes;
    } cases[] = {
        {"stdout", "printf '@@unreadable@@'; sleep 0.2; head -c 300000 /dev/zero >&2", EIO, 0, 300000, 0},
        {"stderr", "printf '@@unreadable@@' >&2; sleep 0.2; head -c 300000 /dev/zero", 0, EIO, 0, 300000},
    };
    for (const Case& c : cases) {
        ChildProcess child = ChildProcess::spawn({"/bin/bash", "-c", c.script});
        size_t out = 0, err = 0;
        const PipeErrors errors = drain_runner_pipes(
            child, [&](std::string_view b) { out += b.size(); }, [&](std::string_view b) { err += b.size(); });
        EXPECT_EQ(errors.out, c.out) << c.what;
        EXPECT_EQ(errors.err, c.err) << c.what;
        EXPECT_EQ(out, c.out_bytes) << c.what;
        EXPECT_EQ(err, c.err_bytes) << c.what;
    }
}

struct RunnerReadErrorRoads : ::testing::Test {
    FakeRunners fake;
    TempFolder bundle_dir, tmp;
    EnvGuard tmpdir{"TMPDIR", tmp.path.c_str()};
    LoadedBundle bundle = make_runner_bundle(bundle_dir.path, "gguf");
    const std::vector<float> samples = std::vector<float>(3200, 0.1f);
    const std::vector<std::uint64_t> targets = {3, 4};
    void TearDown() override { EXPECT_TRUE(std::filesystem::is_empty(tmp.path)) << "work folders must be removed"; }
};

// A read error on the runner's standard output fails the run, on both
// roads: what the runner said is not known. One on standard error leaves
// the run with what was read of it.
TEST_F(RunnerReadErrorRoads, StdoutFailsTheRunStderrDoesNot) {
    fake.set("FAKE_TABLE", "auto");
    fake.set("FAKE_TABLE_DIR", "auto");
    const std::string marker_line = std::string(kMarker) + "\n";
    const std::vector<NativeCtcAlignmentBatchInput> items = {{"a", BatchF32Samples{samples}, targets}};
    for (const char* stream : {"FAKE_STDOUT", "FAKE_STDERR"}) {
        SCOPED_TRACE(stream);
        const bool out = std::string(stream) == "FAKE_STDOUT";
        fake.set_file(stream, std::string(stream) + ".txt", "omni ctc loaded: load_ms=1\n" + marker_line);
        std::string single, batch;
        std::optional<NativeCtcAlignment> one;
        std::optional<std::vector<NativeCtcAlignment>> all;
        single = error_chain([&] { one = try_compute_native_ctc_alignment(bundle, samples, targets, 1000); });
        capture_stderr(
            [&] { batch = error_chain([&] { all = try_compute_native_ctc_alignment_batch(bundle, items, 1000); }); });
        if (out) {
            EXPECT_TRUE(single.rfind("run native fused CTC alignment ", 0) == 0) << single;
            EXPECT_TRUE(contains(single, ": read the runner's standard output: Input/output error")) << single;
            EXPECT_TRUE(batch.rfind("run native batch fused CTC alignment ", 0) == 0) << batch;
            EXPECT_TRUE(contains(batch, ": read the runner's standard output: Input/output error")) << batch;
        } else {
            EXPECT_EQ(single, "no error");
            EXPECT_TRUE(one);
            EXPECT_EQ(batch, "no error");
            EXPECT_TRUE(all);
        }
        fake.set(stream, "");
    }
}

/*
 * Tests how bundle paths and runner programs are located. safe_relative_path normalises a manifest
 * path and refuses absolute, ".." and empty ones. resolve_bundle_file and the ONNX and Core ML
 * resolvers take an explicit path first, then a listed model file matched by its last name, then a
 * default name in the bundle root. A bundle runner_path must be listed in the manifest files with
 * a matching sha256. Without one, runners are searched in an environment variable, beside the test
 * executable, then in absolute PATH folders. EnvGuard scopes each change to PATH and the runner
 * variables.
 */
#include <gtest/gtest.h>

#include "core/bundle.hpp"
#include "driver/runner_resolve.hpp"
#include "test_util.hpp"

using namespace kyo;
using namespace kyo::test;
namespace fs = std::filesystem;

namespace {
// A gguf manifest with the given runner path and file list; other fields are left at their
// defaults.
BundleManifest manifest_with_runner(const std::optional<std::string>& runner_path,
                                    std::vector<BundleFile> files = {}) {
    BundleManifest m;
    m.acoustic.backend = "gguf";
    m.acoustic.runner_path = runner_path;
    m.files = std::move(files);
    return m;
}
}  // namespace

TEST(RunnerResolve, SafeRelativePaths) {
    // "./" parts, doubled slashes and a trailing slash are removed.
    EXPECT_EQ(safe_relative_path("./models/enc.gguf"), fs::path("models/enc.gguf"));
    EXPECT_EQ(safe_relative_path("models//enc.gguf"), fs::path("models/enc.gguf"));
    EXPECT_EQ(safe_relative_path("a/./b/"), fs::path("a/b"));
    // A ".." part is refused even where it would land back inside the bundle.
    EXPECT_EQ(error_chain([] { safe_relative_path("models/../enc.gguf"); }), "unsafe bundle path models/../enc.gguf");
    EXPECT_EQ(error_chain([] { safe_relative_path("/opt/m/enc.gguf"); }), "unsafe bundle path /opt/m/enc.gguf");
    // Paths that normalise to nothing are refused with their own message.
    for (const char* empty : {"", ".", "./"})
        EXPECT_EQ(error_chain([&] { safe_relative_path(empty); }), "empty bundle path") << empty;
}

TEST(RunnerResolve, ModelFiles) {
    TempFolder t;
    write_file(t.path / "a/wav2vec2_encoder.gguf", "x");
    write_file(t.path / "b/wav2vec2_encoder.gguf", "x");
    write_file(t.path / "ctc_detok.bin", "x");
    write_file(t.path / "m/model.onnx", "x");
    fs::create_directories(t.path / "pkg.mlpackage");
    AcousticConfig a;
    a.model_files = {"a/wav2vec2_encoder.gguf", "b/wav2vec2_encoder.gguf"};
    // Both listed entries have the wanted last name; the first one listed is taken.
    EXPECT_EQ(resolve_bundle_file(t.path, a, std::nullopt, "wav2vec2_encoder.gguf"), t.path / "a/wav2vec2_encoder.gguf");
    // A name missing from model_files falls back to that name in the bundle root.
    EXPECT_EQ(resolve_bundle_file(t.path, a, std::nullopt, "ctc_detok.bin"), t.path / "ctc_detok.bin");
    EXPECT_EQ(error_chain([&] { resolve_bundle_file(t.path, a, std::nullopt, "ctc_projection.gguf"); }),
              "resolve default model file ctc_projection.gguf: file does not exist: " +
                  (t.path / "ctc_projection.gguf").string());
    // When the first matching entry does not exist, it is an error; the existing file under b is
    // not used.
    a.model_files = {"missing/wav2vec2_encoder.gguf", "b/wav2vec2_encoder.gguf"};
    EXPECT_EQ(error_chain([&] { resolve_bundle_file(t.path, a, std::nullopt, "wav2vec2_encoder.gguf"); }),
              "resolve model file missing/wav2vec2_encoder.gguf: file does not exist: " +
                  (t.path / "missing/wav2vec2_encoder.gguf").string());
    // An explicit path is used before model_files and the default name, and it must be safe.
    EXPECT_EQ(error_chain([&] { resolve_bundle_file(t.path, a, std::string("/opt/m/enc.gguf"), "x"); }),
              "resolve bundle file /opt/m/enc.gguf: unsafe bundle path /opt/m/enc.gguf");
    // The explicit path is normalised, and the default name "x" is never looked at.
    EXPECT_EQ(resolve_bundle_file(t.path, a, std::string("./b//wav2vec2_encoder.gguf"), "x"),
              t.path / "b/wav2vec2_encoder.gguf");

    // A listed entry is matched by its last name, written in any path form.
    for (const char* entry : {"b/wav2vec2_encoder.gguf/", "b//wav2vec2_encoder.gguf/."}) {
        // The first entry ends in "..", so its last name does not match and it is passed over
        // rather than refused.
        a.model_files = {"a/wav2vec2_encoder.gguf/..", entry};
        EXPECT_EQ(resolve_bundle_file(t.path, a, std::nullopt, "wav2vec2_encoder.gguf"),
                  t.path / "b/wav2vec2_encoder.gguf")
            << entry;
    }
    // An entry whose last name is only ".onnx" is not taken; the next entry, after "/." is
    // dropped, is.
    a.model_files = {"m/.onnx", "m/model.onnx/."};
    EXPECT_EQ(resolve_onnx_model(t.path, a), t.path / "m/model.onnx");

    // ".ONNX" in capitals is not taken, while the .mlpackage folder is taken as the Core ML model.
    a.model_files = {"m/model.ONNX", "m/model.onnx", "pkg.mlpackage"};
    EXPECT_EQ(resolve_onnx_model(t.path, a), t.path / "m/model.onnx");
    EXPECT_EQ(resolve_coreml_model(t.path, a), t.path / "pkg.mlpackage");
    a.model_files.clear();
    EXPECT_EQ(error_chain([&] { resolve_onnx_model(t.path, a); }),
              "resolve default ONNX model model.onnx: path does not exist: " + (t.path / "model.onnx").string());
    // An explicit coreml_model_path replaces the search and must pass the same safety check.
    a.coreml_model_path = "../x.mlpackage";
    EXPECT_EQ(error_chain([&] { resolve_coreml_model(t.path, a); }),
              "resolve acoustic.coreml_model_path ../x.mlpackage: unsafe bundle path ../x.mlpackage");
}

TEST(RunnerResolve, BundleRunnerMustBeListedAndVerified) {
    TempFolder t;
    const std::string script = "#!/bin/bash\nexit 0\n";
    write_file(t.path / "bin/runner", script, true);
    write_file(t.path / "bin/plain", script, false);
    std::string digest = sha256_file_hex(t.path / "bin/runner");
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(toupper(c));

    // Listed with a matching digest (compared without regard to case).
    auto ok = manifest_with_runner("./bin/runner", {{"bin/runner", upper, true}});
    // "./bin/runner" normalises to the listed "bin/runner", and the uppercase digest still
    // matches.
    EXPECT_EQ(resolve_native_runner(t.path, ok), t.path / "bin/runner");

    // A usable runner on PATH does not rescue a bad runner_path.
    write_file(t.path / "path/kha_omni_ctc_transcribe", script, true);
    // Every case below fails even though PATH now holds an executable runner under the searched
    // name.
    EnvGuard path("PATH", (t.path / "path").c_str());
    struct Case {
        BundleManifest m;
        std::string want;
    } cases[] = {
        {manifest_with_runner("/bin/true"), "resolve acoustic.runner_path /bin/true: unsafe bundle path /bin/true"},
        {manifest_with_runner("bin/../bin/runner"),
         "resolve acoustic.runner_path bin/../bin/runner: unsafe bundle path bin/../bin/runner"},
        {manifest_with_runner("bin/plain", {{"bin/plain", digest, false}}),
         "resolve acoustic.runner_path bin/plain: file is not executable: " + (t.path / "bin/plain").string()},
        {manifest_with_runner("bin/runner"),
         "resolve acoustic.runner_path bin/runner: runner bin/runner is not listed with a sha256 in the bundle "
         "manifest files"},
        {manifest_with_runner("bin/runner", {{"bin/runner", "", true}}),
         "resolve acoustic.runner_path bin/runner: runner bin/runner is not listed with a sha256 in the bundle "
         "manifest files"},
        {manifest_with_runner("bin/runner", {{"bin/runner", std::string(64, '0'), true}}),
         "resolve acoustic.runner_path bin/runner: bundle sha256 mismatch for bin/runner: expected " +
             std::string(64, '0') + ", got " + digest},
    };
    // Order of checks shown: unsafe path, then executable bit, then listing, then digest. The
    // mismatch text gives both the expected and the computed digest.
    for (const auto& c : cases) EXPECT_EQ(error_chain([&] { resolve_native_runner(t.path, c.m); }), c.want);

    // The file changing after it was listed is caught at the next start.
    write_file(t.path / "bin/runner", script + "# changed\n", true);
    // The digest is computed at each resolve, so changed contents are caught.
    EXPECT_NE(error_chain([&] { resolve_native_runner(t.path, ok); }).find("bundle sha256 mismatch"), std::string::npos);
}

TEST(RunnerResolve, SearchOrder) {
    TempFolder t;
    const std::string script = "#!/bin/bash\nexit 0\n";
    write_file(t.path / "env/runner", script, true);
    write_file(t.path / "env/plain", script, false);
    write_file(t.path / "p1/kha_omni_ctc_transcribe", script, false);
    write_file(t.path / "p2/kha_omni_ctc_transcribe", script, true);
    write_file(t.path / "p2/kyo_align_onnx_ctc", script, true);
    fs::create_directories(t.path / "dir");
    auto m = manifest_with_runner(std::nullopt);

    // The empty and relative entries are skipped. p1's runner is not executable, so p2's is the
    // first one found.
    std::string path_value = ":relative/dir:" + (t.path / "p1").string() + ":" + (t.path / "p2").string();
    EnvGuard path("PATH", path_value.c_str());
    {
        // An executable file named by the variable wins over PATH.
        EnvGuard env("KYO_ALIGNER_NATIVE_CTC_RUNNER", (t.path / "env/runner").c_str());
        EXPECT_EQ(resolve_native_runner(t.path, m), t.path / "env/runner");
    }
    // A variable naming a non-executable file, a folder or a missing file is ignored, and the
    // search goes on to PATH.
    for (const char* ignored : {"env/plain", "dir", "missing"}) {
        EnvGuard env("KYO_ALIGNER_NATIVE_CTC_RUNNER", (t.path / ignored).c_str());
        EXPECT_EQ(resolve_native_runner(t.path, m), t.path / "p2/kha_omni_ctc_transcribe") << ignored;
    }
    EXPECT_EQ(resolve_onnx_runner(t.path, m), t.path / "p2/kyo_align_onnx_ctc");
    // Not found: the places looked at, in order, and the variable to set.
    const fs::path own = fs::read_symlink("/proc/self/exe").parent_path();
    auto beside = [&](const char* program) {
        return (own / program).string() + ", " + (own / "tools" / program).string() + ", " +
               (own / ".." / "Resources" / "tools" / program).string();
    };
    {
        // Only the absolute PATH folders are listed in the message, in PATH order.
        EnvGuard unset("KYO_ALIGNER_COREML_CTC_RUNNER", nullptr);
        EXPECT_EQ(error_chain([&] { resolve_coreml_runner(t.path, m); }),
                  "could not find Core ML CTC runner kyo_align_coreml_ctc; looked at KYO_ALIGNER_COREML_CTC_RUNNER "
                  "(not set), " + beside("kyo_align_coreml_ctc") + ", the PATH folders " + (t.path / "p1").string() +
                      ", " + (t.path / "p2").string() +
                      "; set KYO_ALIGNER_COREML_CTC_RUNNER to the runner program's path");
    }
    {
        // With PATH unset, the message says no absolute entry was found.
        EnvGuard nopath("PATH", nullptr);
        EXPECT_FALSE(find_on_path("kha_omni_ctc_transcribe"));
        EnvGuard env("KYO_ALIGNER_NATIVE_CTC_RUNNER", (t.path / "env/plain").c_str());
        EXPECT_EQ(error_chain([&] { resolve_native_runner(t.path, m); }),
                  "could not find native CTC runner kha_omni_ctc_transcribe; looked at KYO_ALIGNER_NATIVE_CTC_RUNNER=" +
                      (t.path / "env/plain").string() + " (not an executable file), " +
                      beside("kha_omni_ctc_transcribe") +
                      ", PATH (no absolute entry); set KYO_ALIGNER_NATIVE_CTC_RUNNER to the runner program's path");
        // A value holding a terminal's escapes is shown escaped.
        EnvGuard odd("KYO_ALIGNER_NATIVE_CTC_RUNNER", "\x1b]0;title\x07\x1b[2J\tx\r\xc2\x9b" "1m");
        const std::string chain = error_chain([&] { resolve_native_runner(t.path, m); });
        EXPECT_TRUE(contains(chain, "KYO_ALIGNER_NATIVE_CTC_RUNNER=\\u{1b}]0;title\\u{7}\\u{1b}[2J\\tx\\r\\u{9b}1m (not "
                                    "an executable file), "))
            << chain;
        // No byte below 0x20 is left in the message.
        for (char c : chain) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20) << chain;
    }
    // Empty and relative PATH entries are never searched.
    EnvGuard rel("PATH", ":.:bin");
    fs::path cwd = fs::current_path();
    // The working folder holds an executable runner, yet "." and "bin" are relative, so none is
    // found.
    fs::current_path(t.path / "p2");
    EXPECT_FALSE(find_on_path("kha_omni_ctc_transcribe"));
    // The working folder is restored; EXPECT_FALSE does not stop the test, so this always runs.
    fs::current_path(cwd);
}

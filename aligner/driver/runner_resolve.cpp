/*
 * Finds the runner program of each family and the model files a bundle names. Bundle text goes
 * through clean_relative_path, is joined to the bundle root and is checked with stat, which
 * follows links. A manifest `runner_path` is accepted only when the manifest lists the same
 * cleaned path with a non-empty SHA-256 that the file matches, and it never falls back elsewhere.
 * Without one, the runner is sought in an environment variable, then beside this program's own
 * executable, then on absolute PATH entries, and the error names every place tried. Nothing is
 * cached: each call reads the file system and environment again.
 */
#include "runner_resolve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/bundle.hpp"
#include "core/error.hpp"
#include "env_text.hpp"

namespace fs = std::filesystem;

namespace kyo {

namespace {

// Any of the three execute bits counts, whether or not it belongs to the current user. stat
// follows links, so a link to an executable regular file passes.
bool is_executable_file(const fs::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Per family: the program's file name, the environment variable that may name it, and the head of
// the not-found message, which ends in a space so that the program name can follow it.
struct RunnerInfo {
    const char* program;
    const char* env;
    const char* not_found;
};

RunnerInfo runner_info(RunnerKind kind) {
    switch (kind) {
        case RunnerKind::Native:
            return {"kha_omni_ctc_transcribe", "KYO_ALIGNER_NATIVE_CTC_RUNNER", "could not find native CTC runner "};
        case RunnerKind::Onnx:
            return {"kyo_align_onnx_ctc", "KYO_ALIGNER_ONNX_CTC_RUNNER", "could not find ONNX Runtime CTC runner "};
        case RunnerKind::CoreMl:
            return {"kyo_align_coreml_ctc", "KYO_ALIGNER_COREML_CTC_RUNNER", "could not find Core ML CTC runner "};
    }
    // Reached only for a value outside the three enumerators.
    return {"", "", ""};
}

// Without /proc, or when the link cannot be read, there is no folder, and resolve_runner skips its
// three folder candidates.
std::optional<fs::path> own_program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::string lower_hex_ascii(std::string s) { return lower_ascii(s); }

// The last name of a path as its components give it: repeated separators, a
// trailing separator and "." components do not count; none for a path that
// ends in "..", the root or nothing.
std::optional<std::string> last_name(std::string_view text) {
    // Worked example: "a//b/./" visits "a", "", "b", "." and "", so the name is "b". "a/b/.."
    // resets at "..", giving none even though "a" came before it.
    std::optional<std::string> name;
    size_t i = 0;
    // `<=` also visits the text after the last separator, which may be empty; `i` then becomes
    // size+1 and the loop ends.
    while (i <= text.size()) {
        size_t slash = text.find('/', i);
        if (slash == std::string_view::npos) slash = text.size();
        std::string_view comp = text.substr(i, slash - i);
        if (comp == "..")
            name.reset();
        else if (!comp.empty() && comp != ".")
            name = std::string(comp);
        i = slash + 1;
    }
    return name;
}

// The extension of a last name: the text after its last ".", none for a
// name without one or whose only "." is its first character.
std::optional<std::string_view> name_extension(std::string_view name) {
    // "model.onnx" gives "onnx" and ".onnx" gives none. "a.b." gives an empty extension rather
    // than none, and an empty extension matches none of the wanted ones.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// The runner named by the bundle: relative, inside it, listed with a
// SHA-256 that matches the file.
fs::path bundle_runner(const fs::path& root, const BundleManifest& manifest, const std::string& configured) {
    // Because the cleaned path holds only plain names, the absolute-path branch of
    // resolve_runtime_path is not taken here even though execution is required.
    fs::path rel = safe_relative_path(configured);
    fs::path p = resolve_runtime_path(root, rel.native(), true);
    const BundleFile* listed = nullptr;
    // An entry whose own path is unsafe throws inside safe_relative_path and is skipped by the
    // catch, so one bad entry does not stop the search. A matching entry without a digest is
    // passed over, and the first one with a digest wins.
    for (const BundleFile& f : manifest.files) {
        try {
            if (safe_relative_path(f.path) == rel && f.sha256 && !f.sha256->empty()) {
                listed = &f;
                break;
            }
        } catch (const Error&) {
        }
    }
    if (!listed) throw Error("runner " + rel.string() + " is not listed with a sha256 in the bundle manifest files");
    // The digest is taken of the resolved file at every call, so a file changed between two starts
    // is caught at the second.
    std::string got = sha256_file_hex(p);
    // The listed digest is lowercased before the comparison. The message quotes it as listed.
    std::string expected = lower_hex_ascii(*listed->sha256);
    if (got != expected) throw Error("bundle sha256 mismatch for " + listed->path + ": expected " + *listed->sha256 + ", got " + got);
    return p;
}

}  // namespace

fs::path safe_relative_path(std::string_view text) { return clean_relative_path(text, "bundle path"); }

// Absolute text is accepted only for executables. Any other absolute text goes through
// safe_relative_path and throws. Folders and missing files both fail with "file does not exist".
fs::path resolve_runtime_path(const fs::path& root, std::string_view text, bool require_executable) {
    fs::path p;
    if (require_executable && !text.empty() && text.front() == '/')
        p = fs::path(std::string(text));
    else
        p = root / safe_relative_path(text);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error("file does not exist: " + p.string());
    if (require_executable && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
        throw Error("file is not executable: " + p.string());
    return p;
}

// Folders are accepted as well as regular files, since Core ML compiled models and packages are
// folders.
fs::path resolve_bundle_path_exists(const fs::path& root, std::string_view text) {
    fs::path p = root / safe_relative_path(text);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
        throw Error("path does not exist: " + p.string());
    return p;
}

fs::path resolve_bundle_file(const fs::path& root, const AcousticConfig& acoustic,
                             const std::optional<std::string>& configured, std::string_view default_name) {
    if (configured)
        return with_context("resolve bundle file " + *configured,
                            [&] { return resolve_runtime_path(root, *configured, false); });
    // The match is on the entry's last name, so "models/enc.bin" and "models/enc.bin/" both match
    // "enc.bin". The first such entry wins.
    for (const std::string& entry : acoustic.model_files) {
        if (last_name(entry) == default_name)
            return with_context("resolve model file " + entry, [&] { return resolve_runtime_path(root, entry, false); });
    }
    return with_context("resolve default model file " + std::string(default_name),
                        [&] { return resolve_runtime_path(root, default_name, false); });
}

namespace {
// The configured path wins. Otherwise the first `model_files` entry whose extension equals a
// wanted one, case-sensitively ("MODEL.ONNX" does not match "onnx"), is used, else the default
// name at the root. Each step's errors carry its own context text.
fs::path resolve_model_by_extension(const fs::path& root, const std::optional<std::string>& configured,
                                    const std::vector<std::string>& model_files,
                                    std::initializer_list<std::string_view> extensions, const std::string& field_ctx,
                                    const std::string& file_ctx, const std::string& default_name,
                                    const std::string& default_ctx) {
    if (configured)
        return with_context(field_ctx + " " + *configured, [&] { return resolve_bundle_path_exists(root, *configured); });
    for (const std::string& entry : model_files) {
        // A trailing separator still leaves the last name's extension.
        const std::optional<std::string> name = last_name(entry);
        const std::optional<std::string_view> ext = name ? name_extension(*name) : std::nullopt;
        if (ext)
            for (auto want : extensions)
                if (*ext == want)
                    return with_context(file_ctx + " " + entry, [&] { return resolve_bundle_path_exists(root, entry); });
    }
    return with_context(default_ctx, [&] { return resolve_bundle_path_exists(root, default_name); });
}
}  // namespace

fs::path resolve_onnx_model(const fs::path& root, const AcousticConfig& acoustic) {
    return resolve_model_by_extension(root, acoustic.onnx_model_path, acoustic.model_files, {"onnx"},
                                      "resolve acoustic.onnx_model_path", "resolve ONNX model file", "model.onnx",
                                      "resolve default ONNX model model.onnx");
}

fs::path resolve_coreml_model(const fs::path& root, const AcousticConfig& acoustic) {
    return resolve_model_by_extension(root, acoustic.coreml_model_path, acoustic.model_files,
                                      {"mlmodel", "mlmodelc", "mlpackage"}, "resolve acoustic.coreml_model_path",
                                      "resolve Core ML model file", "model.mlpackage",
                                      "resolve default Core ML model model.mlpackage");
}

namespace {

// The PATH entries that are searched: absolute ones only, since empty and
// relative entries would search the working directory.
std::vector<fs::path> searched_path_dirs() {
    // Worked example: PATH "/usr/bin::bin:/opt/x" yields /usr/bin and /opt/x. The empty entry and
    // "bin" are skipped. An unset PATH yields no folders.
    std::vector<fs::path> dirs;
    const char* path = std::getenv("PATH");
    if (!path) return dirs;
    std::string_view s = path;
    size_t i = 0;
    while (i <= s.size()) {
        size_t colon = s.find(':', i);
        if (colon == std::string_view::npos) colon = s.size();
        std::string_view entry = s.substr(i, colon - i);
        if (!entry.empty() && entry.front() == '/') dirs.emplace_back(std::string(entry));
        i = colon + 1;
    }
    return dirs;
}

std::string join_places(const std::vector<std::string>& places) {
    std::string out;
    for (const std::string& p : places) out += (out.empty() ? "" : ", ") + p;
    return out;
}

}  // namespace

// Folders are tried in PATH order, and the first executable regular file wins.
std::optional<fs::path> find_on_path(std::string_view program) {
    for (const fs::path& dir : searched_path_dirs()) {
        fs::path candidate = dir / std::string(program);
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// The order is: bundle `runner_path`, then the environment variable, then the three folders near
// this program, then PATH. The first executable regular file found is returned.
fs::path resolve_runner(RunnerKind kind, const fs::path& root, const BundleManifest& manifest) {
    RunnerInfo info = runner_info(kind);
    if (manifest.acoustic.runner_path) {
        const std::string& configured = *manifest.acoustic.runner_path;
        return with_context("resolve acoustic.runner_path " + configured,
                            [&] { return bundle_runner(root, manifest, configured); });
    }
    // The places tried, in order, for the message when none holds the runner
    // (control characters escaped: a value may hold a terminal's escapes).
    std::vector<std::string> tried;
    // A variable that is set but empty is recorded as "(not an executable file)" and the search
    // goes on.
    if (const char* v = std::getenv(info.env)) {
        fs::path p(v);
        if (!p.empty() && is_executable_file(p)) return p;
        tried.push_back(std::string(info.env) + "=" + escape_controls(v) + " (not an executable file)");
    } else {
        tried.push_back(std::string(info.env) + " (not set)");
    }
    if (auto dir = own_program_folder()) {
        // The places are this program's folder, its "tools" subfolder, and "../Resources/tools"
        // relative to it.
        for (fs::path candidate : {*dir / info.program, *dir / "tools" / info.program,
                                   *dir / ".." / "Resources" / "tools" / info.program}) {
            if (is_executable_file(candidate)) return candidate;
            tried.push_back(escape_controls(candidate.string()));
        }
    }
    if (auto p = find_on_path(info.program)) return *p;
    std::vector<std::string> path_dirs;
    for (const fs::path& d : searched_path_dirs()) path_dirs.push_back(escape_controls(d.string()));
    tried.push_back(path_dirs.empty() ? std::string("PATH (no absolute entry)")
                                      : "the PATH folders " + join_places(path_dirs));
    // Worked example of the message for the native family: "could not find native CTC runner
    // kha_omni_ctc_transcribe; looked at KYO_ALIGNER_NATIVE_CTC_RUNNER (not set), …; set
    // KYO_ALIGNER_NATIVE_CTC_RUNNER to the runner program's path".
    throw Error(std::string(info.not_found) + info.program + "; looked at " + join_places(tried) + "; set " +
                info.env + " to the runner program's path");
}

fs::path resolve_native_runner(const fs::path& root, const BundleManifest& m) {
    return resolve_runner(RunnerKind::Native, root, m);
}
fs::path resolve_onnx_runner(const fs::path& root, const BundleManifest& m) {
    return resolve_runner(RunnerKind::Onnx, root, m);
}
fs::path resolve_coreml_runner(const fs::path& root, const BundleManifest& m) {
    return resolve_runner(RunnerKind::CoreMl, root, m);
}

}  // namespace kyo

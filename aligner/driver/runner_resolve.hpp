// Finding the runner program of each family and the model files inside a
// bundle, with the rule that keeps bundle-relative paths inside the bundle.
// Everything is computed on demand from the bundle and the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/manifest.hpp"

namespace kyo {

enum class RunnerKind { Native, Onnx, CoreMl };

// A bundle-relative path made only of plain name components; throws
// "unsafe bundle path {}" or "empty bundle path".
std::filesystem::path safe_relative_path(std::string_view text);
// A regular file (links followed) under `root`; an absolute `text` is used
// unchanged only when `require_executable` is set.
std::filesystem::path resolve_runtime_path(const std::filesystem::path& root, std::string_view text,
                                           bool require_executable);
// An existing file or folder under `root`.
std::filesystem::path resolve_bundle_path_exists(const std::filesystem::path& root, std::string_view text);
// A native model file: the configured path, else the first `model_files`
// entry with that file name, else the default name at the root.
std::filesystem::path resolve_bundle_file(const std::filesystem::path& root, const AcousticConfig& acoustic,
                                          const std::optional<std::string>& configured,
                                          std::string_view default_name);
std::filesystem::path resolve_onnx_model(const std::filesystem::path& root, const AcousticConfig& acoustic);
std::filesystem::path resolve_coreml_model(const std::filesystem::path& root, const AcousticConfig& acoustic);

// The first PATH entry (absolute entries only) holding an executable
// regular file named `program`.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

// The runner program of a family. A bundle's `runner_path` must be a safe
// relative path to a file that the manifest lists with a SHA-256, and the
// file must match it (checked at every call, so before every start).
std::filesystem::path resolve_runner(RunnerKind kind, const std::filesystem::path& root,
                                     const BundleManifest& manifest);
std::filesystem::path resolve_native_runner(const std::filesystem::path& root, const BundleManifest& manifest);
std::filesystem::path resolve_onnx_runner(const std::filesystem::path& root, const BundleManifest& manifest);
std::filesystem::path resolve_coreml_runner(const std::filesystem::path& root, const BundleManifest& manifest);

}  // namespace kyo

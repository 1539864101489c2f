#!/usr/bin/env bash
# The language-model runtime: llama.cpp's core and common libraries and its
# server, cli and completion tools, built as the shared libraries
# libkyo-runtime-c, -c-common, -c-server-impl, -c-cli and -c-completion and the
# programs llama-server, llama-cli and llama-completion (plus llama-bench,
# llama-tokenize and llama-quantize for tests and benchmarks), with our additions from llm/.
#
# The source is the pinned release that 20-llama-cpp.sh keeps; ggml is that
# script's shared build with loadable back ends: libggml, libggml-base and the
# back ends (libggml-vulkan, libggml-cpu-<variant>) are copied beside the
# runtime's libraries, where libggml looks for its back ends. llama-server
# embeds the web UI that 35-llama-ui.sh built from the release's sources: it is
# placed in the tree's tools/ui/dist, where the release's UI build takes assets
# built beforehand (the UI options as the release has them, less its download
# of a prebuilt UI). The build folder is keyed by the release, this script, our
# patches, our llm/ sources and the ggml install and web UI folders (a rebuilt
# ggml or UI lives in a new folder and so rebuilds this).
source "$(dirname "$0")/../lib/deps-common.sh"
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)

settings="$KYO_DEPS_D/llama-cpp.cmake"
[ -f "$settings" ] || kyo_die "$settings is missing: run 20-llama-cpp.sh first"
cmake_value() { sed -n "s/^set($1 \"\\(.*\\)\")\$/\\1/p" "$settings" | head -n1; }
LLAMA_RELEASE=$(cmake_value KYO_LLAMA_CPP_RELEASE)
llama_src=$(cmake_value KYO_LLAMA_CPP_SOURCE_DIR)
ggml_dl=$(cmake_value KYO_GGML_DL_DIR)
[ -d "$llama_src/.git" ] || kyo_die "llama.cpp source missing in $llama_src"
[ -f "$ggml_dl/include/ggml.h" ] || kyo_die "ggml's shared install missing in $ggml_dl"
ui_settings="$KYO_DEPS_D/llama-ui.cmake"
[ -f "$ui_settings" ] || kyo_die "$ui_settings is missing: run 35-llama-ui.sh first"
ui_dist=$(sed -n 's/^set(KYO_LLAMA_UI_DIST_DIR "\(.*\)")$/\1/p' "$ui_settings" | head -n1)
[ -f "$ui_dist/index.html" ] || kyo_die "llama.cpp's web UI missing in $ui_dist"

patch_dir="$here/patches/llama-runtime"
llm_dirs=(core common completion runtime)
key=$( {
  printf '%s\n%s\n%s\n' "$LLAMA_RELEASE" "$ggml_dl" "$ui_dist"
  cat "$0"
  find "$patch_dir" -type f -name '*.patch' | LC_ALL=C sort | xargs -r cat
  (cd "$repo/llm" && find "${llm_dirs[@]}" -type f | LC_ALL=C sort | while read -r f; do
     printf '%s\n' "$f"; cat "$f"; done)
} | sha256sum | cut -c1-12)
root="$KYO_CACHE_DIR/llama-runtime-$LLAMA_RELEASE-$key"
src="$root/src"
build="$root/build"
install="$root/install"
jobs=${KYO_BUILD_JOBS:-$(nproc)}
programs=(llama-server llama-cli llama-completion llama-bench llama-tokenize llama-quantize)

kyo_entry_lock "$root"
if [ ! -f "$root/.complete" ]; then
  rm -rf "$root"; mkdir -p "$root"
  kyo_log "llama runtime: cloning $LLAMA_RELEASE from $llama_src"
  git -c advice.detachedHead=false clone -q "$llama_src" "$src" || kyo_die "git clone $llama_src $src failed"
  for p in $(find "$patch_dir" -type f -name '*.patch' | LC_ALL=C sort); do
    kyo_log "applying $(basename "$p")"
    git -C "$src" apply "$p" || kyo_die "cannot apply $p to $src"
  done
  cp -a "$ui_dist" "$src/tools/ui/dist" || kyo_die "cannot copy the web UI from $ui_dist to $src/tools/ui/dist"
  mkdir -p "$root/llm"
  (cd "$repo/llm" && cp -r "${llm_dirs[@]}" "$root/llm/")

  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_DIR="${CCACHE_DIR:-$KYO_CACHE_DIR/ccache}"
  # paths inside the keyed folder are hashed relative to it, so a build under a
  # new key (one of our files changed) reuses every unchanged object
  export CCACHE_BASEDIR="$root"
  kyo_log "building the llama runtime in $build"
  cmake -S "$src" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_PROJECT_llama.cpp_INCLUDE=$root/llm/runtime/kyo-runtime.cmake" \
    -DKYO_GGML_DL_DIR="$ggml_dl" \
    -DBUILD_SHARED_LIBS=ON \
    -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_APP=OFF \
    -DLLAMA_BUILD_UI=ON -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=ON \
    -DLLAMA_TOOLS_INSTALL=OFF -DMTMD_VIDEO=OFF \
    >"$root/configure.log" 2>&1 || kyo_die "configuring the llama runtime failed (see $root/configure.log)"
  cmake --build "$build" -j "$jobs" --target "${programs[@]}" >"$root/build.log" 2>&1 \
    || kyo_die "building the llama runtime failed (see $root/build.log)"
  grep -q '^#define LLAMA_UI_HAS_ASSETS' "$build/tools/ui/ui.h" \
    || kyo_die "llama-server was built without its web UI (see $root/build.log)"
  mkdir -p "$install/bin"
  for f in "$build"/bin/*; do
    case "$(basename "$f")" in
      lib*.so*|llama-server|llama-cli|llama-completion|llama-bench|llama-tokenize|llama-quantize) cp -a "$f" "$install/bin/" ;;
    esac
  done
  cp -a "$ggml_dl"/lib/libggml*.so* "$install/bin/"
  touch "$root/.complete"
fi
kyo_entry_used "$root"
kyo_entry_prune 'llama-runtime-*' "$root"

kyo_write_cmake llama-runtime "# llama.cpp $LLAMA_RELEASE runtime libraries and programs with our additions
set(KYO_LLAMA_RUNTIME_DIR \"$install/bin\")
set(KYO_LLAMA_RUNTIME_SOURCE_DIR \"$src\")"

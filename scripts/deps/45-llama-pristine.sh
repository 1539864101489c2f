#!/usr/bin/env bash
# The pinned release's core library (libllama) as upstream ships it: no patch
# of ours, only the `llama` target, linked to the same shared ggml as the
# runtime (20-llama-cpp.sh), whose back ends (the same CPU variant) it loads
# from beside that libggml. The converted-model tests load it beside ours and
# compare the logits of both, so a difference is ours, not ggml's.
# The build folder is keyed by the release, this script and the ggml install.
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

key=$( { printf '%s\n%s\n' "$LLAMA_RELEASE" "$ggml_dl"; cat "$0" "$repo/llm/runtime/pristine-core.cmake"; } \
  | sha256sum | cut -c1-12)
root="$KYO_CACHE_DIR/llama-pristine-$LLAMA_RELEASE-$key"
src="$root/src"
build="$root/build"
install="$root/install"

kyo_entry_lock "$root"
if [ ! -f "$root/.complete" ]; then
  rm -rf "$root"; mkdir -p "$root"
  kyo_log "pristine libllama: cloning $LLAMA_RELEASE from $llama_src"
  git -c advice.detachedHead=false clone -q "$llama_src" "$src" || kyo_die "git clone $llama_src $src failed"
  # a clone holds the release's commit only: none of the patches applied to $llama_src
  cp "$repo/llm/runtime/pristine-core.cmake" "$root/pristine-core.cmake"

  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_DIR="${CCACHE_DIR:-$KYO_CACHE_DIR/ccache}"
  export CCACHE_BASEDIR="$root"
  kyo_log "building the pristine core library in $build"
  cmake -S "$src" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_PROJECT_llama.cpp_INCLUDE=$root/pristine-core.cmake" \
    -DKYO_GGML_DL_DIR="$ggml_dl" \
    -DBUILD_SHARED_LIBS=ON \
    -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_SERVER=OFF \
    -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_APP=OFF \
    -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF \
    >"$root/configure.log" 2>&1 || kyo_die "configuring the pristine core library failed (see $root/configure.log)"
  cmake --build "$build" -j "${KYO_BUILD_JOBS:-$(nproc)}" --target llama >"$root/build.log" 2>&1 \
    || kyo_die "building the pristine core library failed (see $root/build.log)"
  mkdir -p "$install/lib"
  cp -a "$build"/bin/libllama.so* "$install/lib/" 2>/dev/null || cp -a "$build"/src/libllama.so* "$install/lib/" \
    || kyo_die "no libllama.so in $build"
  touch "$root/.complete"
fi
kyo_entry_used "$root"
kyo_entry_prune 'llama-pristine-*' "$root"

kyo_write_cmake llama-pristine "# llama.cpp $LLAMA_RELEASE core library without our patches, over the runtime's ggml
set(KYO_LLAMA_PRISTINE_LIBRARY \"$install/lib/libllama.so\")"

#!/usr/bin/env bash
# ggml's base library (the tensor core and its GGUF reader) from the pinned
# release as 20-llama-cpp.sh patches it, built by ggml's own CMake with OpenMP
# off (GGML_OPENMP): a program that only reads GGUF files links it and starts
# where no OpenMP runtime is installed (kyo-aligner reads its encoder's keys).
# The build folder is keyed by the release, the source it builds and this
# script.
source "$(dirname "$0")/../lib/deps-common.sh"

settings="$KYO_DEPS_D/llama-cpp.cmake"
[ -f "$settings" ] || kyo_die "$settings is missing: run 20-llama-cpp.sh first"
cmake_value() { sed -n "s/^set($1 \"\\(.*\\)\")\$/\\1/p" "$settings" | head -n1; }
LLAMA_RELEASE=$(cmake_value KYO_LLAMA_CPP_RELEASE)
llama_src=$(cmake_value KYO_LLAMA_CPP_SOURCE_DIR)
[ -f "$llama_src/ggml/CMakeLists.txt" ] || kyo_die "ggml's source missing in $llama_src/ggml"

key=$( { printf '%s\n%s\n' "$LLAMA_RELEASE" "$llama_src"; cat "$0"; } | sha256sum | cut -c1-12)
root="$KYO_CACHE_DIR/ggml-base-serial-$LLAMA_RELEASE-$key"
build="$root/build"
install="$root/install"

kyo_entry_lock "$root"
if [ ! -f "$root/.complete" ]; then
  rm -rf "$root"; mkdir -p "$root/wrap"
  # ggml as a sub-project, as 20-llama-cpp.sh builds it
  cat > "$root/wrap/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.19)
project(kyo_ggml C CXX)
add_subdirectory("$llama_src/ggml" ggml)
CMAKE
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_DIR="${CCACHE_DIR:-$KYO_CACHE_DIR/ccache}"
  kyo_log "building ggml's base library without OpenMP in $build"
  cmake -S "$root/wrap" -B "$build" -G Ninja "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_C_FLAGS=-fexceptions \
    -DBUILD_SHARED_LIBS=OFF \
    -DGGML_CCACHE=OFF -DGGML_NATIVE=OFF -DGGML_BACKEND_DL=OFF \
    -DGGML_OPENMP=OFF -DGGML_VULKAN=OFF \
    -DGGML_BUILD_TESTS=OFF -DGGML_BUILD_EXAMPLES=OFF \
    >"$root/configure.log" 2>&1 || kyo_die "configuring ggml's base library failed (see $root/configure.log)"
  cmake --build "$build" -j "${KYO_BUILD_JOBS:-$(nproc)}" --target ggml-base >"$root/build.log" 2>&1 \
    || kyo_die "building ggml's base library failed (see $root/build.log)"
  mkdir -p "$install/lib"
  cp -a "$build/ggml/src/libggml-base.a" "$install/lib/" \
    || kyo_die "no libggml-base.a in $build/ggml/src"
  touch "$root/.complete"
fi
kyo_entry_used "$root"
kyo_entry_prune 'ggml-base-serial-*' "$root"

kyo_write_cmake ggml-base-serial "# ggml $LLAMA_RELEASE base library without OpenMP
set(KYO_GGML_SERIAL_BASE_LIBRARY \"$install/lib/libggml-base.a\")
set(KYO_GGML_SERIAL_INCLUDE_DIR \"$llama_src/ggml/include\")"

#!/usr/bin/env bash
# llama-server's web UI (the chat page it serves at /), built as the pinned
# release's default build builds it: the tree's tools/ui sources staged apart,
# their packages installed with `npm ci` from the UI's own lock file (every
# package checked against the lock's integrity; install scripts off, as the
# UI's .npmrc has them), then `npm run build` into dist/. 40-llama-runtime.sh
# embeds dist/ into llama-server. The folder is keyed by the release, this
# script and the UI sources with their lock file, so a warm setup runs no npm.
# The staged sources and their packages stay beside dist/ (removing some 50,000
# files would cost a cold setup more than their room in the cache).
source "$(dirname "$0")/../lib/deps-common.sh"

settings="$KYO_DEPS_D/llama-cpp.cmake"
[ -f "$settings" ] || kyo_die "$settings is missing: run 20-llama-cpp.sh first"
cmake_value() { sed -n "s/^set($1 \"\\(.*\\)\")\$/\\1/p" "$settings" | head -n1; }
LLAMA_RELEASE=$(cmake_value KYO_LLAMA_CPP_RELEASE)
llama_src=$(cmake_value KYO_LLAMA_CPP_SOURCE_DIR)
ui_src="$llama_src/tools/ui"
[ -f "$ui_src/package-lock.json" ] || kyo_die "llama.cpp's web UI sources are missing in $ui_src"

key=$( {
  printf '%s\n' "$LLAMA_RELEASE"
  cat "$0"
  (cd "$llama_src" && git ls-files -z tools/ui | LC_ALL=C sort -z | xargs -0 sha256sum)
} | sha256sum | cut -c1-12)
root="$KYO_CACHE_DIR/llama-ui-$LLAMA_RELEASE-$key"
work="$root/ui"
dist="$root/dist"

kyo_entry_lock "$root"
if [ ! -f "$root/.complete" ]; then
  command -v npm >/dev/null || kyo_die "npm is not installed; cannot build llama.cpp's web UI"
  rm -rf "$root"; mkdir -p "$work"
  tar -C "$ui_src" --exclude=./node_modules --exclude=./dist -cf - . | tar -C "$work" -xf - \
    || kyo_die "cannot copy the web UI sources from $ui_src to $work"
  kyo_log "llama web UI: npm ci in $work"
  (cd "$work" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) >"$root/npm-ci.log" 2>&1 \
    || kyo_die "npm ci of llama.cpp's web UI in $work failed (see $root/npm-ci.log)"
  kyo_log "llama web UI: npm run build into $dist"
  (cd "$work" && env LLAMA_UI_OUT_DIR="$dist" LLAMA_UI_VERSION="$LLAMA_RELEASE" \
     LLAMA_BUILD_NUMBER="${LLAMA_RELEASE#b}" npm run build) >"$root/npm-build.log" 2>&1 \
    || kyo_die "building llama.cpp's web UI in $work failed (see $root/npm-build.log)"
  [ -f "$dist/index.html" ] || kyo_die "building llama.cpp's web UI left no $dist/index.html"
  touch "$root/.complete"
fi
kyo_entry_used "$root"
kyo_entry_prune 'llama-ui-*' "$root"

kyo_write_cmake llama-ui "# llama.cpp $LLAMA_RELEASE web UI, built from the release's sources
set(KYO_LLAMA_UI_DIST_DIR \"$dist\")"

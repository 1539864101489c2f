#!/usr/bin/env bash
# llama-server's web UI in the dependency cache: once built, a setup finds it
# by the same key and runs no npm (an npm on the PATH that fails), and
# publishes the same folder.
#   llama_ui_cache_test.sh CACHE_DIR DEPS_D   (the build's cache and settings)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=$1 deps_d=$2
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/deps.d" "$tmp/bin"
cp "$deps_d/llama-cpp.cmake" "$tmp/deps.d/"
printf '#!/bin/sh\ntouch "%s/npm-ran"\nexit 1\n' "$tmp" > "$tmp/bin/npm"; chmod +x "$tmp/bin/npm"

passed=0; failed=0
ok() { if eval "$2"; then passed=$((passed+1)); else failed=$((failed+1)); echo "FAIL: $1"; fi; }
PATH="$tmp/bin:$PATH" KYO_CACHE_DIR="$cache" KYO_DEPS_D="$tmp/deps.d" \
  bash "$root/scripts/deps/35-llama-ui.sh" >"$tmp/log" 2>&1
rc=$?
ok "the warm setup succeeds (status $rc: $(tail -n 3 "$tmp/log"))" '[ "$rc" = 0 ]'
ok "the warm setup runs no npm" '[ ! -e "$tmp/npm-ran" ]'
ok "the warm setup publishes the build's web UI" 'cmp -s "$tmp/deps.d/llama-ui.cmake" "$deps_d/llama-ui.cmake"'
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]

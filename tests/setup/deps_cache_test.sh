#!/usr/bin/env bash
# The dependency cache shared by several checkouts: a keyed build that another
# setup holds or used lately is never removed; only old, unheld ones go, and
# two setups never build one key at once.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
export KYO_CACHE_DIR="$tmp/cache"
passed=0; failed=0
ok() { if eval "$2"; then passed=$((passed+1)); else failed=$((failed+1)); echo "FAIL: $1"; fi; }

# shellcheck source=/dev/null
source "$root/scripts/lib/deps-common.sh"
set +e
for k in old-unheld old-held recent current no-stamp-old; do mkdir -p "$KYO_CACHE_DIR/llama-runtime-b1-$k"; done
touch -d '30 days ago' "$KYO_CACHE_DIR/llama-runtime-b1-old-unheld/.last-used" \
  "$KYO_CACHE_DIR/llama-runtime-b1-old-held/.last-used" "$KYO_CACHE_DIR/llama-runtime-b1-no-stamp-old"
kyo_entry_used "$KYO_CACHE_DIR/llama-runtime-b1-recent"
mkdir -p "$KYO_CACHE_DIR/llama.cpp-b1-other"; touch -d '30 days ago' "$KYO_CACHE_DIR/llama.cpp-b1-other"

# another setup building (or using) old-held holds its lock meanwhile
( exec 9>"$KYO_LOCKS/llama-runtime-b1-old-held.lock"; flock 9; touch "$tmp/held"; sleep 30 ) &
holder=$!
for _ in $(seq 100); do [ -e "$tmp/held" ] && break; sleep 0.05; done
kyo_entry_prune 'llama-runtime-*' "$KYO_CACHE_DIR/llama-runtime-b1-current" 2>/dev/null
kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null

ok "an old entry nobody holds is removed" '[ ! -e "$KYO_CACHE_DIR/llama-runtime-b1-old-unheld" ]'
ok "an old entry without a stamp is removed" '[ ! -e "$KYO_CACHE_DIR/llama-runtime-b1-no-stamp-old" ]'
ok "an entry another setup holds stays" '[ -d "$KYO_CACHE_DIR/llama-runtime-b1-old-held" ]'
ok "an entry used lately stays" '[ -d "$KYO_CACHE_DIR/llama-runtime-b1-recent" ]'
ok "the entry in use stays" '[ -d "$KYO_CACHE_DIR/llama-runtime-b1-current" ]'
ok "entries of another dependency stay" '[ -d "$KYO_CACHE_DIR/llama.cpp-b1-other" ]'

# two setups building one key take turns
entry="$KYO_CACHE_DIR/whisper.cpp-1-k"
build_once() {
  ( source "$root/scripts/lib/deps-common.sh"
    kyo_entry_lock "$entry"
    if [ ! -f "$entry/.complete" ]; then
      echo build >> "$tmp/builds"; mkdir -p "$entry"; sleep 1; touch "$entry/.complete"
    fi )
}
build_once & build_once & wait
ok "one key is built once by two setups at once" '[ "$(wc -l < "$tmp/builds")" = 1 ]'

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]

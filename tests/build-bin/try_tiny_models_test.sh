#!/usr/bin/env bash
# The README's "Try a tool without a model" commands, taken from README.md and
# pasted line by line into a clean shell, in a folder laid out like a clone
# after scripts/setup (scripts/, tests/ and build/ link to the real ones).
# Then the envelope maker given a missing library folder, as the README's
# envelope command is where no ONNX Runtime was fetched: one error line, no
# traceback, nothing made.
#
#   try_tiny_models_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
. "$src/tests/tools/readme_commands.sh"
readme_test_folder kyo-try-models

block=$(readme_block "$src/README.md" "## Try a tool without a model")
[ -n "$block" ] || fail "README.md has no commands under \"Try a tool without a model\""

clone="$work/clone"
mkdir -p "$clone" "$work/home" "$work/tmp"
for name in scripts tests; do ln -s "$src/$name" "$clone/$name"; done
ln -s "$build" "$clone/build"

# mktemp makes its folder inside this test's own.
status=0
out=$(in_clean_shell "$clone" "$work/home" TMPDIR="$work/tmp" -- "$(checked_script <<<"$block")" 2>&1) || status=$?
echo "$out"
[ "$status" = 0 ] || fail "a README command failed"
t=$(ls -d "$work/tmp"/tmp.* 2>/dev/null | head -n1)
[ -n "$t" ] || fail "mktemp made no folder"

[ -s "$t/ctc/out.txt" ] || fail "kha_omni_ctc_transcribe wrote no text"
grep -q '^omni ctc transcribe ok' <<<"$out" || fail "no runner summary line"
grep -q '^create=KHA_OK' <<<"$out" && grep -q '^transcribe=KHA_OK' <<<"$out" || fail "the engine did not transcribe"
/usr/bin/python3 - "$t/unmix/job/result.json" <<'PY' || fail "kyo-unmix-worker: no vocals"
import json, os, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if r["error"] == "" and os.path.getsize(r["vocals"]) > 44 else 1)
PY

# The envelope maker with no ONNX Runtime where it looks.
root="$work/envelopes"
status=0
err=$(/usr/bin/python3 "$src/tests/unmix/unmix_fixtures.py" envelope "$root/ort-cpu" "$work/empty-cache/onnxruntime-node-1.20.1-*/lib" 2>&1) || status=$?
echo "envelope without a library folder: status $status: $err"
[ "$status" = 1 ] || fail "envelope without a library folder: status $status"
[ "$(printf '%s\n' "$err" | wc -l)" = 1 ] && ! grep -q Traceback <<<"$err" || fail "envelope: not one error line"
grep -q "libonnxruntime.so.1.20.1" <<<"$err" || fail "envelope: the error names no library"
[ ! -e "$root" ] || fail "envelope: $(cd "$root" && find . | tr '\n' ' ') left behind"
echo "ok"

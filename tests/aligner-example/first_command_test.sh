#!/usr/bin/env bash
# The README's first kyo-aligner commands (one alignment, then a batch), taken
# from README.md and pasted line by line into a clean shell, in a folder laid
# out like a clone after scripts/setup: build/ and the files scripts/example
# leaves there. The example runs twice first, as a second scripts/setup does.
#
#   first_command_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kyo-first-command-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

block=$(awk '/^## kyo-aligner$/ {in_section = 1}
             in_section && /^```sh$/ {in_block = 1; next}
             in_block && /^```$/ {exit}
             in_block' "$src/README.md")
grep -q '^build/bin/kyo-aligner align --bundle example.kyo ' <<<"$block" \
  || fail "README.md's kyo-aligner section does not start with the example command"
# Continued lines stay together; each command must succeed.
script=
while IFS= read -r line; do
  case "$line" in
    *\\) script+="$line"$'\n' ;;
    *) script+="$line || { echo \"FAILED: \$?\"; exit 1; }"$'\n' ;;
  esac
done <<<"$block"

clone="$work/clone"
mkdir -p "$clone/build" "$work/home"
ln -s "$build/bin" "$clone/build/bin"
for run in 1 2; do
  "$src/scripts/example" "$build" "$clone" > "$work/example-$run.log" 2>&1 \
    || { cat "$work/example-$run.log" >&2; fail "scripts/example run $run"; }
done
left=$(cd "$clone" && ls -A | sort | tr '\n' ' ')
[ "$left" = "build example.kyo speech.txt speech.wav " ] || fail "the example left: $left"

# A clean shell, as the README's reader has it; only the suite's thread settings pass.
. "$src/tests/tools/engine_threads.sh"
status=0
out=$(cd "$clone" && env -i PATH=/usr/bin:/bin HOME="$work/home" "${engine_threads[@]}" bash -c "$script" 2>&1) || status=$?
echo "$out"
[ "$status" = 0 ] || fail "a README command failed"
grep -q '^kyo-aligner align ok: words=[1-9]' <<<"$out" || fail "no summary line of align"
grep -q '^kyo-aligner align-batch ok: items=2 ' <<<"$out" || fail "no summary line of align-batch"
for f in words.json alignment.json aligned.srt batch/one/words.json batch/one/aligned.srt batch/two/words.json; do
  [ -s "$clone/out/$f" ] || fail "out/$f not written"
done
echo "ok"

#!/usr/bin/env bash
# The README's first kyo-aligner commands (one alignment, then a batch), taken
# from README.md and pasted into a clean shell, in a folder laid out like a
# clone after scripts/setup: build/ and the files scripts/example leaves there.
# The example runs twice first, as a second scripts/setup does.
#
#   first_command_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
. "$src/tests/tools/readme_commands.sh"
readme_test_folder kyo-first-command

block=$(readme_block "$src/README.md" "## kyo-aligner")
grep -q '^build/bin/kyo-aligner align --bundle example.kyo ' <<<"$block" \
  || fail "README.md's kyo-aligner section does not start with the example command"

clone="$work/clone"
mkdir -p "$clone/build" "$work/home"
ln -s "$build/bin" "$clone/build/bin"
for run in 1 2; do
  "$src/scripts/example" "$build" "$clone" > "$work/example-$run.log" 2>&1 \
    || { cat "$work/example-$run.log" >&2; fail "scripts/example run $run"; }
done
left=$(cd "$clone" && ls -A | sort | tr '\n' ' ')
[ "$left" = "build example.kyo speech.txt speech.wav " ] || fail "the example left: $left"

status=0
out=$(in_clean_shell "$clone" "$work/home" -- "$(checked_script <<<"$block")" 2>&1) || status=$?
echo "$out"
[ "$status" = 0 ] || fail "a README command failed"
grep -q '^kyo-aligner align ok: words=[1-9]' <<<"$out" || fail "no summary line of align"
grep -q '^kyo-aligner align-batch ok: items=2 ' <<<"$out" || fail "no summary line of align-batch"
for f in words.json alignment.json aligned.srt batch/one/words.json batch/one/aligned.srt batch/two/words.json; do
  [ -s "$clone/out/$f" ] || fail "out/$f not written"
done
echo "ok"

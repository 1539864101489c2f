#!/usr/bin/env bash
# Real-time factor of whisper-cli on a random-weight model of whisper's "base"
# size (CPU, all threads) over 60 s of speech: one 60 s input, and ten 6 s
# inputs in one run; each beside the same build without the decoder reset.
# Decoding is whisper-cli's default beam search 5, without temperature
# fallback: a random-weight model fails every window and would retry each one
# at six temperatures, which a trained model seldom does. Beam search draws
# from every decoder's generator at every step, so the reset is in play.
# RTF = wall time of the whole process (model load included) / 60 s; the
# figure shown is the median of RUNS runs (default 3), the two builds taking
# turns. With one input both builds do the same work (a first call draws the
# same numbers either way); with ten, inputs 2 to 10 may decode other tokens
# without the reset, so part of that difference is the text, not the reset.
#   bench/speech-to-text/run.sh BUILD_DIR [BENCH_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR [BENCH_DIR]}
dir=${2:-${TMPDIR:-/tmp}/kyo-stt-bench}
runs=${RUNS:-3}
threads=$(nproc)
"$here/data.sh" "$dir"

one=("$dir/all-60s.wav")
ten=(); for i in $(seq 0 9); do ten+=("$dir/piece-$i.wav"); done

# elapsed CLI INPUTS... -> RTF of one run
elapsed() {
  local cli=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  "$cli" -m "$dir/base.bin" -t "$threads" -ng -np -nf -l en "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f\n", (b - a) / 60}'
}
median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

cli="$build/speech-to-text/whisper-cli"
noreset="$build/speech-to-text/whisper-cli-noreset"
printf 'model\tbase-size random weights, %s threads, %s runs (median)\n' "$threads" "$runs"
for what in one ten; do
  declare -n inputs=$what
  # The two builds take turns, so that a change in machine load hits both.
  with=(); without=()
  for _ in $(seq 1 "$runs"); do
    with+=("$(elapsed "$cli" "${inputs[@]}")")
    without+=("$(elapsed "$noreset" "${inputs[@]}")")
  done
  w=$(printf '%s\n' "${with[@]}" | median)
  wo=$(printf '%s\n' "${without[@]}" | median)
  label=$([ "$what" = one ] && echo "1x60s" || echo "10x6s")
  printf 'rtf_%s_with_reset\t%s\n' "$label" "$w"
  printf 'rtf_%s_without_reset\t%s\n' "$label" "$wo"
  awk -v a="$w" -v b="$wo" -v l="$label" 'BEGIN {printf "reset_cost_%s\t%+.1f%%\n", l, (a / b - 1) * 100}'
done

#!/usr/bin/env bash
# Generates a realistic-size artifact (once, in BENCH_DIR) and prints the
# engine's figures on the CPU. With LLAMA_BENCH set to a llama.cpp llama-bench
# binary (built from $KYO_LLAMA_CPP_SOURCE_DIR), the same decoder weights are
# also written as a llama.cpp qwen3 GGUF and timed by llama-bench at the same
# context depth and thread count, side by side.
#   bench/asr/run.sh BUILD_DIR [BENCH_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR [BENCH_DIR]}
dir=${2:-${TMPDIR:-/tmp}/kyo-asr-bench}
if [ ! -f "$dir/.complete" ]; then
  /usr/bin/python3 "$here/make_bench_artifact.py" "$dir"
  touch "$dir/.complete"
fi
out=$("$build/bench/asr/asr_bench" "$dir" --device cpu --seconds 60 --tokens 64 2>/dev/null)
printf '%s\n' "$out"
if [ -n "${LLAMA_BENCH:-}" ]; then
  [ -f "$dir/llama-qwen3.gguf" ] || /usr/bin/python3 "$here/decoder_to_llama_gguf.py" "$dir/decoder.gguf" "$dir/llama-qwen3.gguf"
  depth=$(printf '%s\n' "$out" | awk '$1=="decoder_prompt_positions" {print $2}')
  ours=$(printf '%s\n' "$out" | awk '$1=="decoder_tokens_per_s" {print $2}')
  theirs=$("$LLAMA_BENCH" -m "$dir/llama-qwen3.gguf" -p 0 -n 64 -d "$depth" -t 4 -r 3 -o csv 2>/dev/null \
           | awk -F, 'NR==1 {for (i=1;i<=NF;i++) {gsub(/"/,"",$i); if ($i=="avg_ts") c=i}} NR==2 {gsub(/"/,"",$c); print $c}')
  printf 'llama_bench_tokens_per_s\t%s\t(depth %s, 4 threads)\n' "$theirs" "$depth"
  if [ -n "$theirs" ]; then
    awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "decoder_vs_llama_cpp\t%.2fx\n", a / b}'
  fi
fi

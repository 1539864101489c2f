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
# The time to read the same model files from the page cache (cat after a
# warm-up read; median of three), beside the engine's load time.
files=("$dir"/encoder.gguf "$dir"/projector.gguf "$dir"/decoder.gguf "$dir"/detok.bin "$dir"/prompt.bin "$dir"/mel_filters.f32)
cat "${files[@]}" >/dev/null
read_s=$(for _ in 1 2 3; do
  t0=$(date +%s.%N); cat "${files[@]}" >/dev/null; t1=$(date +%s.%N); awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
done | sort -g | sed -n 2p)
# The load owns its weights: its floor is that read plus one first touch of
# as much fresh memory. How fast the system hands out fresh memory depends on
# what it holds at the time, so loads and first touches (each in a process of
# its own) take turns; medians of three.
med3() { sort -g | sed -n 2p; }
pairs=$(for _ in 1 2 3; do
  "$build/bench/asr/asr_bench" "$dir" --only first-touch | awk '$1=="first_touch_s" {printf "touch %s\n", $2}'
  "$build/bench/asr/asr_bench" "$dir" --device cpu --only load 2>/dev/null | awk '$1=="load_s" {printf "load %s\n", $2}'
done)
load=$(printf '%s\n' "$pairs" | awk '$1=="load" {print $2}' | med3)
touch=$(printf '%s\n' "$pairs" | awk '$1=="touch" {print $2}' | med3)
out=$("$build/bench/asr/asr_bench" "$dir" --device cpu --seconds 60 --tokens 64 2>/dev/null)
printf '%s\n' "$out" | grep -v '^load_s'
mib=$(du -cm "$dir"/*.gguf | awk 'END {print $1}')
printf 'load_s\t%.3f\t(kha_create, median of three)\n' "$load"
printf 'page_cache_read_s\t%.3f\t(cat of the same %s MiB; load average %s)\n' "$read_s" \
  "$(du -cm "${files[@]}" | awk 'END {print $1}')" "$(cut -d' ' -f1 /proc/loadavg)"
printf 'first_touch_s\t%.3f\t(%s MiB of fresh memory, one thread; median of three)\n' "$touch" "$mib"
awk -v a="$load" -v b="$read_s" 'BEGIN {if (b > 0) printf "load_vs_page_cache_read\t%.2fx\n", a / b}'
awk -v a="$load" -v r="$read_s" -v t="$touch" 'BEGIN {if (r + t > 0)
  printf "load_vs_read_plus_first_touch\t%.2fx\t(floor %.3f s)\n", a / (r + t), r + t}'
# OpenBLAS sgemm on the same machine, for the encoder's GFLOP/s (two OpenBLAS
# settings that slow a current OpenBLAS are unset for this command alone).
sgemm=$(env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 -c '
import time, numpy as np
n = 4096
a = np.random.default_rng(1).standard_normal((n, n), dtype=np.float32)
b = np.random.default_rng(2).standard_normal((n, n), dtype=np.float32)
a @ b
best = min((lambda t: (a @ b, time.perf_counter() - t)[1])(time.perf_counter()) for _ in range(5))
print("%.1f" % (2.0 * n ** 3 / best / 1e9))')
enc=$(printf '%s\n' "$out" | awk '$1=="encoder_gflops_per_s" {print $2}')
printf 'openblas_sgemm_gflops_per_s\t%s\n' "$sgemm"
awk -v a="$enc" -v b="$sgemm" 'BEGIN {if (b > 0) printf "encoder_vs_sgemm\t%.0f%%\n", 100 * a / b}'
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

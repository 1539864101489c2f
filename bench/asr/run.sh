#!/usr/bin/env bash
# Generates a realistic-size artifact (once, in BENCH_DIR) and prints the
# engine's figures on the CPU.   bench/asr/run.sh BUILD_DIR [BENCH_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR [BENCH_DIR]}
dir=${2:-${TMPDIR:-/tmp}/kyo-asr-bench}
if [ ! -f "$dir/.complete" ]; then
  /usr/bin/python3 "$here/make_bench_artifact.py" "$dir"
  touch "$dir/.complete"
fi
"$build/bench/asr/asr_bench" "$dir" --device cpu --seconds 60 --tokens 64

#!/usr/bin/env bash
# The speech-to-text benches' data, made once in DIR: base.bin, a
# random-weight model of whisper's "base" size, and 60 s of speech, as one
# input (all-60s.wav) and as ten 6 s inputs (piece-0.wav .. piece-9.wav).
#   bench/speech-to-text/data.sh DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: data.sh DIR}
mkdir -p "$dir"
[ -f "$dir/.complete" ] && exit 0
/usr/bin/python3 "$here/../../tests/speech-to-text/whisper_model.py" --size base "$dir/base.bin"
text="The committee met on Tuesday to discuss the new library, the river path and the late trains."
for i in $(seq 0 9); do
  espeak-ng -w "$dir/raw-$i.wav" "$text Part $i."
  # each piece exactly 6 s, 16 kHz mono 16-bit
  sox -V1 "$dir/raw-$i.wav" -r 16000 -c 1 -b 16 "$dir/piece-$i.wav" pad 0 6 trim 0 6
  rm -f "$dir/raw-$i.wav"
done
sox -V1 $(for i in $(seq 0 9); do printf '%s ' "$dir/piece-$i.wav"; done) "$dir/all-60s.wav"
touch "$dir/.complete"

#!/bin/bash
# A stand-in acoustic runner for the tests. Copied under the name of each
# runner family; what it does comes from the environment:
#   FAKE_LOG                  append one line per start: the program name and its arguments
#   FAKE_STDOUT[_FUSED|_LOGITS|_BATCH], FAKE_STDERR[...]   files printed on stdout / stderr
#   FAKE_STATUS[_FUSED|_LOGITS|_BATCH]                     exit status (default 0)
#   FAKE_TABLE                table copied to --align-out (single fused run); "auto": a table
#                             made from the target ids, two frames per token, with one 20 ms
#                             frame per 320 samples of the audio
#   FAKE_LOGITS               file copied to --logits-out
#   FAKE_TABLE_DIR            batch: N.tsv copied to row N's alignment output; "auto" as above
#   FAKE_BATCH_LINES          batch: print a batch item line per row when set
#   FAKE_KEEP                 folder that receives a copy of the runner's inputs
#   FAKE_SLEEP, FAKE_SIGNAL   sleep before exiting / die by this signal
#   FAKE_HANG, FAKE_PID       write the runner's pid to FAKE_PID, then become `sleep FAKE_HANG`
#   FAKE_FLOOD                first write this many bytes of 100-byte noise lines on stderr
#   FAKE_LONG_LINE            first write one stdout line of this many bytes, with no line feed
#                             until the end (the rest of stdout follows it on the same line)
#   FAKE_REPEAT               print the stderr file this many times (default 1)
set -u
mode=logits
align_out= logits_out= manifest= samples=0
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[$i]}" in
    --align-out) align_out=${args[$((i + 1))]}; mode=fused ;;
    --logits-out) logits_out=${args[$((i + 1))]} ;;
    --batch-manifest) manifest=${args[$((i + 1))]}; mode=batch ;;
  esac
done
[ -n "$manifest" ] && mode=batch
[ -n "${FAKE_LOG:-}" ] && echo "$(basename "$0") $*" >>"$FAKE_LOG"
MODE=${mode^^}
if [ -n "${FAKE_HANG:-}" ]; then echo $$ >"$FAKE_PID.tmp" && mv "$FAKE_PID.tmp" "$FAKE_PID"; exec sleep "$FAKE_HANG"; fi

auto_table() {  # auto_table IDS OUT SAMPLES
  local ids; ids=$(od -An -v -t d4 "$1" | tr -s ' \n' ' ')
  local n=0 rows=""
  for id in $ids; do
    rows+="$n"$'\t'"$id"$'\t'"$((2 * n))"$'\t'"$((2 * n + 2))"$'\t0.9\t-0.1\n'
    n=$((n + 1))
  done
  local frames=$(($3 / 320))
  [ "$frames" -lt $((2 * n + 1)) ] && frames=$((2 * n + 1))
  { printf 'kyo_align_ctc_v1\tframes\t%d\tstates\t%d\tpath_mean_log_prob\t-0.25\n' "$frames" $((2 * n + 1))
    printf 'token_index\ttoken_id\tstart_frame\tend_frame\tconfidence\tmean_log_prob\n'
    printf '%b' "$rows"; } >"$2"
}

pick() {  # pick NAME: the mode-specific variable, else the plain one
  local specific="${1}_${MODE}"
  if [ -n "${!specific:-}" ]; then echo "${!specific}"; else local plain="$1"; echo "${!plain:-}"; fi
}

if [ -n "${FAKE_KEEP:-}" ]; then
  mkdir -p "$FAKE_KEEP"
  if [ "$mode" = batch ]; then cp -r "$(dirname "$manifest")/." "$FAKE_KEEP/"
  elif [ -n "$align_out" ]; then cp -r "$(dirname "$align_out")/." "$FAKE_KEEP/"
  elif [ -n "$logits_out" ]; then cp -r "$(dirname "$logits_out")/." "$FAKE_KEEP/"; fi
fi

[ -n "${FAKE_FLOOD:-}" ] && yes "$(printf '%099d' 0)" | head -c "$FAKE_FLOOD" >&2
[ -n "${FAKE_LONG_LINE:-}" ] && head -c "$FAKE_LONG_LINE" /dev/zero | tr '\0' x
out=$(pick FAKE_STDOUT)
err=$(pick FAKE_STDERR)
[ -n "$out" ] && cat "$out"
if [ -n "$err" ] && [ "${FAKE_REPEAT:-1}" -gt 1 ]; then
  text=$(<"$err")  # printed by the shell itself: no process per copy
  for ((r = 0; r < FAKE_REPEAT; r++)); do printf '%s\n' "$text" >&2; done
elif [ -n "$err" ]; then cat "$err" >&2; fi

case "$mode" in
  fused)
    for ((i = 0; i < ${#args[@]}; i++)); do
      [ "${args[$i]}" = --align-target-ids ] && ids=${args[$((i + 1))]}
      case "${args[$i]}" in */audio.f32) samples=${args[$((i + 1))]} ;; esac
    done
    if [ "${FAKE_TABLE:-}" = auto ]; then auto_table "$ids" "$align_out" "$samples"
    elif [ -n "${FAKE_TABLE:-}" ]; then cp "$FAKE_TABLE" "$align_out"; fi ;;
  logits) [ -n "${FAKE_LOGITS:-}" ] && cp "$FAKE_LOGITS" "$logits_out" ;;
  batch)
    row=0
    while IFS=$'\t' read -r id audio n out ids targets table rest; do
      case "$id" in ''|'#'*) continue ;; esac
      if [ "${FAKE_TABLE_DIR:-}" = auto ]; then auto_table "$targets" "$table" "$n"
      elif [ -n "${FAKE_TABLE_DIR:-}" ] && [ -f "$FAKE_TABLE_DIR/$row.tsv" ]; then cp "$FAKE_TABLE_DIR/$row.tsv" "$table"; fi
      [ -n "${FAKE_BATCH_LINES:-}" ] && echo "omni ctc batch item: index=$row id=$id  samples=$n frames=1 vocab=1 -> $out"
      row=$((row + 1))
    done <"$manifest"
    ;;
esac

[ -n "${FAKE_SLEEP:-}" ] && sleep "$FAKE_SLEEP"
# no core file from a signal that dumps one (SIGILL, SIGSEGV)
[ -n "${FAKE_SIGNAL:-}" ] && { ulimit -c 0; kill -"$FAKE_SIGNAL" $$; }
exit "$(pick FAKE_STATUS | sed 's/^$/0/')"

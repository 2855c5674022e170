#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build and reports executions, coverage and findings.
# Usage: run-fuzzers.sh <fuzz build dir> <seconds per target> [executions per target]
# A target stops at whichever bound it reaches first. FUZZ_JOBS targets run at once (1 by
# default). FUZZ_RECORD=<file> writes the table of results between the file's
# "<!-- fuzz-results -->" markers. Exit code 1 when any target found something (its
# reproducer is left in the build dir), unless FUZZ_REPORT_ONLY=1: then findings are
# printed and the run still succeeds.
set -uo pipefail
dir="$(cd "$1" && pwd)"
seconds="$2"
runs="${3:-0}"
jobs="${FUZZ_JOBS:-1}"
here="$(cd "$(dirname "$0")/.." && pwd)"
# The geometry toolkit's process-wide caches are never freed; nothing else is excused.
export LSAN_OPTIONS="suppressions=$here/tests/lsan.supp:print_suppressions=0"
targets=(http_request csg csgtree repair smooth step_text worker_frames step_styles step_records)
"$dir/fuzz/fuzz_seeds" "$dir/seeds"

run_target() {
  local target="$1"
  local corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  rm -f "$dir/finding-$target-"*
  local options=(-max_total_time="$seconds" -runs="$runs" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
                 -artifact_prefix="$dir/finding-$target-")
  [ "$runs" = 0 ] && options[1]=-runs=-1
  # The input caps match the harnesses' own (mesh_request_fuzzer.cpp, step_styles_fuzzer.cpp).
  case "$target" in
    http_request) options+=(-dict="$here/fuzz/http.dict") ;;
    step_text) options+=(-dict="$here/fuzz/step.dict") ;;
    # Both readers and two model loads a run.
    step_records) options+=(-dict="$here/fuzz/step.dict" -max_len=16384) ;;
    csg|csgtree) options+=(-dict="$here/fuzz/mesh.dict" -max_len=8192) ;;
    repair|smooth) options+=(-dict="$here/fuzz/mesh.dict" -max_len=65536) ;;
    # A whole import per run: a few runs a second, too few for libFuzzer to grow the length.
    step_styles) options+=(-max_len=4096 -len_control=0) ;;
    *) options+=(-max_len=65536) ;;
  esac
  local inputs=("$corpus" "$dir/seeds/$target")
  # Inputs that once crashed a target stay in its corpus.
  if [ -d "$here/fuzz/regressions/$target" ]; then inputs+=("$here/fuzz/regressions/$target"); fi
  local log="$dir/fuzz-$target.log" start=$SECONDS verdict="nothing found"
  if ! "$dir/fuzz/${target}_fuzzer" "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
    verdict="FOUND: $(grep -m 1 -E "ERROR|runtime error|failed|instead of" "$log" | cut -c1-120)"
  fi
  local executed coverage features
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  coverage=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  features=$(grep -oE 'ft: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$target" "${executed:-?}" "$((SECONDS - start))" "${coverage:-?}" \
    "${features:-?}" "$verdict" >"$dir/fuzz-$target.result"
  echo "fuzz $target: ${executed:-?} executions in $((SECONDS - start)) s, coverage ${coverage:-?}, $verdict"
}

for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  run_target "$target" &
done
wait

failed=0
table="| target | executions | seconds | edges | features | findings |"$'\n'"|---|---|---|---|---|---|"
for target in "${targets[@]}"; do
  IFS=$'\t' read -r name executed took coverage features verdict <"$dir/fuzz-$target.result"
  case "$verdict" in FOUND*) failed=1 ;; esac
  table+=$'\n'"| $name | $executed | $took | $coverage | $features | $verdict |"
done

if [ -n "${FUZZ_RECORD:-}" ]; then
  stamp="$(date -u +%Y-%m-%d), $(nproc) cores, at most $seconds s and ${runs/#0/unbounded} executions per target, $jobs at once"
  python3 - "$FUZZ_RECORD" "$stamp" "$table" <<'PY'
import sys
path, stamp, table = sys.argv[1:]
text = open(path).read()
mark = "<!-- fuzz-results -->"
head, _, rest = text.partition(mark)
_, _, tail = rest.partition(mark)
open(path, "w").write(f"{head}{mark}\nLast run: {stamp}.\n\n{table}\n{mark}{tail}")
PY
fi
if [ "${FUZZ_REPORT_ONLY:-0}" = 1 ]; then exit 0; fi
exit "$failed"

#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each and reports executions.
# Usage: run-fuzzers.sh <fuzz build dir> <seconds per target>
# Exit code 1 when any target found something (its reproducer is left in the build dir),
# unless FUZZ_REPORT_ONLY=1: then findings are printed and the run still succeeds.
set -uo pipefail
dir="$1"
seconds="$2"
here="$(cd "$(dirname "$0")/.." && pwd)"
"$dir/fuzz/fuzz_seeds" "$dir/seeds"

failed=0
for target in http_request csg csgtree repair smooth step_text worker_frames; do
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  options=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -print_final_stats=1
           -artifact_prefix="$dir/finding-$target-")
  case "$target" in
    http_request) options+=(-dict="$here/fuzz/http.dict") ;;
    step_text) options+=(-dict="$here/fuzz/step.dict") ;;
    *) options+=(-max_len=65536) ;;
  esac
  log="$dir/fuzz-$target.log"
  inputs=("$corpus" "$dir/seeds/$target")
  # Inputs that once crashed a target stay in its corpus.
  if [ -d "$here/fuzz/regressions/$target" ]; then inputs+=("$here/fuzz/regressions/$target"); fi
  if "$dir/fuzz/${target}_fuzzer" "${options[@]}" "${inputs[@]}" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    echo "fuzz $target: ${runs:-?} executions in ${seconds} s, nothing found"
  else
    failed=1
    echo "fuzz $target: FOUND a failure (see $log)"
    grep -m 5 -E "ERROR|runtime error|SUMMARY" "$log" || true
  fi
done
if [ "${FUZZ_REPORT_ONLY:-0}" = 1 ]; then exit 0; fi
exit "$failed"

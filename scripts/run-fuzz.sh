#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for a short time, in parallel,
# each on a scratch copy of its seed corpus. Fails when any target finds a
# crash, a leak, a time-out or undefined behaviour.
set -uo pipefail
build=$(cd "${1:?usage: run-fuzz.sh BUILD_DIR [SECONDS]}" && pwd) || exit 1
seconds=${2:-30}
top=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

pids=(); names=()
for exe in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$exe" ] || continue
  name=$(basename "$exe"); name=${name#fuzz_}
  mkdir -p "$work/$name/corpus"
  if [ -d "$top/tests/fuzz/corpus/$name" ]; then
    cp -r "$top/tests/fuzz/corpus/$name/." "$work/$name/corpus/"
  fi
  (cd "$work/$name" && exec "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 corpus >"$work/$name.log" 2>&1) &
  pids+=($!); names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/${names[$i]}.log" || grep -o '#[0-9]* *DONE.*' "$work/${names[$i]}.log" | tail -1))"
  else
    failed=1
    echo "fuzz ${names[$i]}: FAILED"
    tail -n 60 "$work/${names[$i]}.log"
  fi
done
echo "fuzz: ${#pids[@]} targets run for ${seconds}s each"
exit $failed

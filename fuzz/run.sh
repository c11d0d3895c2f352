#!/usr/bin/env bash
# fuzz/run.sh [SECONDS]: builds the fuzz targets and runs each for SECONDS
# (default 60), all at once, from the seed corpus. Exits non-zero on any
# finding; a failing input is left in build/fuzz/findings/ and belongs in
# fuzz/regressions/TARGET/ once the fault is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
out=build/fuzz
rm -rf "$out/seeds"
"$out/m2lk-seeds" "$out/seeds"
mkdir -p "$out/findings"
targets=(model skin archive chain)
# The patch applier is built where nettle is found.
[ -x "$out/fuzz/fuzz_ptch" ] && targets+=(ptch)
# An archive carries its entries whole, and a chain reads every file of a
# few: longer inputs, and no allocation beyond what the input's bytes can
# hold (a (listfile) or a file inflated from them).
declare -A limits=([model]="-max_len=8192" [skin]="-max_len=8192"
                   [archive]="-max_len=16384 -malloc_limit_mb=64"
                   [chain]="-max_len=16384 -malloc_limit_mb=64"
                   [ptch]="-max_len=4096 -malloc_limit_mb=64")
pids=()
for target in "${targets[@]}"; do
  # A target with no saved finding has no directory in a fresh clone.
  mkdir -p "$out/corpus/$target" "$out/seeds/$target" fuzz/regressions/"$target"
  # shellcheck disable=SC2086
  "$out/fuzz/fuzz_$target" -max_total_time="$seconds" ${limits[$target]} -rss_limit_mb=2048 \
    -timeout=10 -artifact_prefix="$out/findings/$target-" -print_final_stats=1 \
    "$out/corpus/$target" "$out/seeds/$target" fuzz/regressions/"$target" \
    >"$out/fuzz-$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then result=clean; else result=FAILED; status=1; fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$out/fuzz-$target.log" | grep -o '[0-9]*$' || echo "?")
  cov=$(grep -o 'cov: [0-9]*' "$out/fuzz-$target.log" | tail -1 || true)
  echo "fuzz_$target: $result, $runs executions in ${seconds}s, $cov"
  [ "$result" = clean ] || tail -30 "$out/fuzz-$target.log"
done
exit $status

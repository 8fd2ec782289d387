#!/usr/bin/env bash
# Builds the fuzz targets with clang (in build-fuzz/) and runs one target, or all of them at
# once, for the given number of seconds each:
#   fuzz/run.sh TARGET|all SECONDS
# Targets are the names of fuzz/*_fuzz.cc without "_fuzz". Each run starts from the target's
# seed corpus and past findings and grows a working corpus in build-fuzz/corpus/TARGET; an
# input that fails lands in build-fuzz/findings/TARGET/ (keep it in fuzz/crashes/TARGET/ once
# fixed, so the tests replay it). Ends with each target's number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
if (($# != 2)); then
  echo "usage: $0 TARGET|all SECONDS" >&2
  exit 2
fi
what=$1
seconds=$2
build=build-fuzz

if [ "$what" = all ]; then
  targets=()
  for f in fuzz/*_fuzz.cc; do
    name=$(basename "$f" .cc)
    targets+=("${name%_fuzz}")
  done
else
  targets=("$what")
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_FUZZ=ON \
  -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF >/dev/null
cmake --build "$build" -j 4 --target "${targets[@]/%/_fuzz}"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  # -timeout: an input that takes this long counts as a finding (a stall, not just slowness).
  (
    cd "$build/findings/$t" &&
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "../../fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$PWD/" \
        "../../corpus/$t" "../../../fuzz/corpus/$t" $([ -d "../../../fuzz/crashes/$t" ] &&
          echo "../../../fuzz/crashes/$t") >log 2>&1
  ) &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then result=ok; else result=FAILED status=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/findings/$t/log" | tail -1)
  echo "$t: $result, ${runs:-?} runs (log: $build/findings/$t/log)"
done
exit $status

#!/usr/bin/env bash
# Builds the fuzz targets with clang (in build-fuzz/) and runs one target, or all of them, for
# the given number of seconds each:
#   fuzz/run.sh [-j N] TARGET|all SECONDS
# -j N runs at most N targets at once (default: one per processor); the build uses as many
# jobs. Targets are the names of fuzz/*_fuzz.cc without "_fuzz". Each run starts from the
# target's seed corpus and past findings and grows a working corpus in build-fuzz/corpus/TARGET;
# an input that fails lands in build-fuzz/findings/TARGET/ (keep it in fuzz/crashes/TARGET/
# once fixed, so the tests replay it). Ends with each target's number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() {
  echo "usage: $0 [-j N] TARGET|all SECONDS" >&2
  exit 2
}
jobs=$(nproc)
while getopts j: opt; do
  case $opt in
  j) jobs=$OPTARG ;;
  *) usage ;;
  esac
done
shift $((OPTIND - 1))
if (($# != 2)) || ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then usage; fi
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
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

# fuzz TARGET: one run; its exit status lands in findings/TARGET/status.
fuzz() {
  local t=$1
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  rm -f "$build/findings/$t/status"
  # -timeout: an input that takes this long counts as a finding (a stall, not just slowness).
  local status=0
  (
    cd "$build/findings/$t" &&
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
        "../../fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$PWD/" \
        "../../corpus/$t" "../../../fuzz/corpus/$t" $([ -d "../../../fuzz/crashes/$t" ] &&
          echo "../../../fuzz/crashes/$t") >log 2>&1
  ) || status=$?
  echo "$status" >"$build/findings/$t/status"
}

running=0
for t in "${targets[@]}"; do
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  fuzz "$t" &
  running=$((running + 1))
done
wait

status=0
for t in "${targets[@]}"; do
  if [ "$(cat "$build/findings/$t/status" 2>/dev/null)" = 0 ]; then
    result=ok
  else
    result=FAILED status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/findings/$t/log" | tail -1)
  echo "$t: $result, ${runs:-?} runs (log: $build/findings/$t/log)"
done
exit $status

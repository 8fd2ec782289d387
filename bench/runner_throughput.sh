#!/usr/bin/env bash
# Whole-process benchmark of the runner against the bundled test forge: one-shot jobs whose
# single command prints a lot, each timed beside its floor and measured for peak memory.
#
#   bench/runner_throughput.sh [build dir] [runs] [case pattern]
#
# A case pattern (grep -E) picks the cases to run; all run by default.
# Each case runs `runs` times (default 3); for each case it prints the medians of:
#   - job: wall time of `runner` in one-shot mode, from start to exit (clone, command, streamed
#     log, whole output, report);
#   - floor: the same command under `sh -c CMD >/dev/null`, plus one curl upload of the same
#     output to the same forge (target: job <= 2.5 x floor);
#   - runner RSS: the runner's own high-water mark (VmHWM, sampled from /proc while it runs);
#   - tree RSS: the largest high-water mark of the runner and of every process it started and
#     reaped (curl, git, the command's shell and what that started), from /usr/bin/time, which
#     reads the runner's own and its children's resource usage when it exits.
#   Target for both: at most 32 MiB, whatever the longest line (a longer line than a piece of
#   1 MiB is read, scrubbed and sent on piece by piece).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
only=${3:-}
runner=$build/bin/runner/runner
forge=$build/tests/support/test-forge
for f in "$runner" "$forge"; do
  [ -x "$f" ] || { echo "$f is missing: build the runner and test-forge targets first" >&2; exit 1; }
done
command -v curl >/dev/null || { echo "curl is missing: apt-get install curl" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }

# shellcheck source=scripts/forge.sh
source scripts/forge.sh
tmp=$scratch_dir

now() { date +%s.%N; }
elapsed() { echo "$2 - $1" | bc -l; }

# 70 characters and a line feed: 738,435 lines make 50 MiB, 7,042,254 lines 500 MB.
line=$(printf '%070d' 0 | tr 0 x)
cases=(
  "50 MiB in 71-byte lines|yes '$line' | head -n 738435"
  "50 MiB in 8-byte lines|yes 1234567 | head -n 6553600"
  "one line of 200 MB|head -c 200000000 /dev/zero | tr '\\0' a; echo"
  "200 MB, no final LF|head -c 200000000 /dev/zero | tr '\\0' a"
  "one line of 600 MB|head -c 600000000 /dev/zero | tr '\\0' a; echo"
  "500 MB in 71-byte lines|yes '$line' | head -n 7042254"
)

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
printf '%-24s %9s %9s %7s %11s %11s %11s\n' case job_s floor_s ratio runner_MiB tree_MiB \
  target_MiB
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  cmd=${entry#*|}
  if [ -n "$only" ] && ! grep -qE "$only" <<< "$name"; then continue; fi

  sh -c "$cmd" > "$tmp/output"
  : > "$tmp/jobs"; : > "$tmp/floors"; : > "$tmp/ratios"; : > "$tmp/rss"; : > "$tmp/tree"
  for _ in $(seq "$runs"); do
    # A fresh forge for every run: it keeps every log it is sent.
    forge_start "$tmp" --job "$cmd"
    url=$forge_url

    # The floor: the command alone, then one upload of its whole output.
    t0=$(now); sh -c "$cmd" > /dev/null; t1=$(now)
    command_s=$(elapsed "$t0" "$t1")
    t0=$(now)
    curl -s -o /dev/null -X POST -H "X-Claim-Token: claim" -H "Content-Type: text/plain" \
      --data-binary "@$tmp/output" "$url/api/v1/ci/jobs/1/log"
    t1=$(now)
    floor_s=$(echo "$command_s + $(elapsed "$t0" "$t1")" | bc -l)

    # The job, with the runner's own peak memory sampled until it exits, and the peak of the
    # whole tree from /usr/bin/time.
    rm -rf "$tmp/work"
    mkdir "$tmp/work"
    t0=$(now)
    QUORVEL_FORGE_URL=$url QUORVEL_WORK_DIR=$tmp/work QUORVEL_JOB_ID=1 \
      QUORVEL_CLAIM_TOKEN=claim /usr/bin/time -o "$tmp/time" -f '%M' \
      "$runner" 2> "$tmp/runner.err" &
    time_pid=$!
    pid=
    while [ -z "$pid" ] && kill -0 "$time_pid" 2>/dev/null; do
      pid=$(pgrep -P "$time_pid" || true)
      [ -n "$pid" ] || sleep 0.01
    done
    hwm=0
    while [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; do
      k=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
      [ -n "$k" ] && hwm=$k
      sleep 0.02
    done
    status=0
    wait "$time_pid" || status=$?
    t1=$(now)
    job_s=$(elapsed "$t0" "$t1")
    if [ "$status" -ne 0 ]; then
      echo "$name: the runner exited $status:" >&2
      cat "$tmp/runner.err" >&2
    fi
    echo "$job_s" >> "$tmp/jobs"
    echo "$floor_s" >> "$tmp/floors"
    echo "$job_s / $floor_s" | bc -l >> "$tmp/ratios"
    echo "$hwm / 1024" | bc -l >> "$tmp/rss"
    echo "$(tail -n 1 "$tmp/time") / 1024" | bc -l >> "$tmp/tree"

    forge_stop
  done
  rm -f "$tmp/output"

  target=32
  printf '%-24s %9.3f %9.3f %7.2f %11.1f %11.1f %11.1f\n' "$name" "$(median < "$tmp/jobs")" \
    "$(median < "$tmp/floors")" "$(median < "$tmp/ratios")" "$(median < "$tmp/rss")" \
    "$(median < "$tmp/tree")" "$target"
done

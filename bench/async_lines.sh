#!/usr/bin/env bash
# Whole-process comparison: a child's 1,000,000 lines (`seq 1000000`) read through the promise
# layer as the runner reads them, each read's lines handed to an awaited callback, against the
# shell pipeline `seq 1000000 | wc -l`. Prints hyperfine's table and the ratio of the medians
# (target: <= 2).
#   bench/async_lines.sh [path/to/async_lines_bench] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${1:-build/bench/async_lines_bench}
runs=${2:-30}
command -v hyperfine >/dev/null || { echo "hyperfine is missing: apt-get install hyperfine" >&2; exit 1; }
[ -x "$bench" ] || { echo "$bench is missing: build the async_lines_bench target first" >&2; exit 1; }

csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
hyperfine -N --warmup 3 --runs "$runs" --export-csv "$csv" \
  -n layer "$bench --once 1000000" \
  -n shell "sh -c 'seq 1000000 | wc -l'"
# CSV columns: command,mean,stddev,median,...
awk -F, '$1 == "layer" { layer = $4 } $1 == "shell" { shell = $4 }
  END { printf "median ratio layer/shell: %.2f (layer %.1f ms, shell %.1f ms)\n",
        layer / shell, layer * 1000, shell * 1000 }' "$csv"

#!/usr/bin/env bash
# A big `issues list` answer through the whole client, beside `jq .` on the same answer:
# 200,000 issues (about 35 MB) served by the bundled test forge, listed as text and with
# --json. For each it prints the median wall time over the rounds, the peak RSS, the peak RSS
# as a multiple of the answer (target <= 3) and the time as a multiple of jq's (target
# <= 0.25). The commands run alternately, one of each per round, so that a slow moment of the
# machine weighs on all of them.
#   bench/issues_list_memory.sh [build dir] [rounds] [issues]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
issues=${3:-200000}
quorvel=$build/bin/cli/quorvel
forge=$build/tests/support/test-forge
for tool in jq python3; do
  command -v $tool >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }
for f in "$quorvel" "$forge"; do
  [ -x "$f" ] || { echo "$f is missing: build the tree first" >&2; exit 1; }
done

work=$(mktemp -d)
forge_pid=
cleanup() {
  [ -n "$forge_pid" ] && kill "$forge_pid" 2>/dev/null && wait "$forge_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Issues as a forge lists them: titles short and long (some with escapes and non-ASCII text),
# most with a change id, tags from none to three.
python3 - "$issues" >"$work/answer.json" <<'PY'
import json, random, sys
random.seed(7)
words = ["build", "runner", "cache", "timeout", "log", "diff", "merge", "queue", "review",
         "crash", "flaky", "test", "docs", "\"quoted\"", "naïve", "path\\to", "arm64", "tls"]
tags = ["bug", "build", "good first issue", "ci", "docs", "performance"]
out = []
for i in range(1, int(sys.argv[1]) + 1):
    out.append({
        "id": i,
        "title": " ".join(random.choice(words) for _ in range(random.randint(3, 13))),
        "state": random.choice(["open", "open", "closed"]),
        "author": random.choice(["alice", "bob", "carol", "dave"]) + str(i % 97),
        "change_id": "".join(random.choice("klmnopqrstuvwxyz") for _ in range(32))
                     if i % 4 else "",
        "tags": random.sample(tags, random.randint(0, 3)),
    })
json.dump({"issues": out}, sys.stdout, ensure_ascii=False, separators=(",", ":"))
PY
size=$(stat -c %s "$work/answer.json")

"$forge" --answer /api/v1/bench/app/issues "$work/answer.json" >"$work/forge.out" 2>"$work/forge.err" &
forge_pid=$!
for _ in $(seq 200); do [ -s "$work/forge.out" ] && break; sleep 0.05; done
url=$(head -1 "$work/forge.out")
[ -n "$url" ] || { echo "the test forge did not start: $(cat "$work/forge.err")" >&2; exit 1; }
mkdir -p "$work/xdg/quorvel"
printf '[default]\nserver = "bench"\n\n[server.bench]\nurl = "%s"\naccess_key_id = "%s"\nsecret_key = "%s"\n' \
  "$url" AKTESTKEY test-secret-key >"$work/xdg/quorvel/config.toml"
export XDG_CONFIG_HOME=$work/xdg HOME=$work

lines=$("$quorvel" issues list --repo bench/app | wc -l)
[ "$lines" -eq "$issues" ] || { echo "quorvel issues list printed $lines lines, not $issues" >&2; exit 1; }

# run NAME COMMAND...: one timed run, appending "seconds kilobytes" to $work/NAME.
run() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/one" "$@" >/dev/null
  cat "$work/one" >>"$work/$name"
}
for _ in $(seq "$rounds"); do
  run jq jq . "$work/answer.json"
  run text "$quorvel" issues list --repo bench/app
  run json "$quorvel" issues list --repo bench/app --json
done

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
jq_time=$(cut -d' ' -f1 "$work/jq" | median)
awk -v n="$issues" -v size="$size" -v r="$rounds" 'BEGIN { printf "answer: %d issues, %.1f MB; %d rounds\n", n, size / 1e6, r }'
printf '%-34s %9s %12s %10s %10s\n' command "median s" "peak RSS MiB" "x answer" "x jq time"
for name in jq text json; do
  case $name in
    jq) label="jq . answer.json" ;;
    text) label="quorvel issues list" ;;
    json) label="quorvel issues list --json" ;;
  esac
  t=$(cut -d' ' -f1 "$work/$name" | median)
  kb=$(cut -d' ' -f2 "$work/$name" | sort -n | tail -1)
  awk -v l="$label" -v t="$t" -v kb="$kb" -v size="$size" -v jt="$jq_time" \
    'BEGIN { printf "%-34s %9.3f %12.1f %10.2f %10.2f\n", l, t, kb / 1024, kb * 1024 / size, t / jt }'
done

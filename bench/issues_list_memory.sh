#!/usr/bin/env bash
# Big answers of every listing command through the whole client: each answer holds 200,000
# elements (issues, repositories, change graphs, queue entries, CI runs, diff lines, replies,
# the sections of a change) and is served by the bundled test forge, and each command runs
# as text and with --json. For each it prints the answer's size, the peak RSS in both modes
# and as a multiple of the answer (target <= 3), the median wall time, and, for `issues
# list`, the time as a multiple of `jq .` on the same answer (target <= 0.25). The commands
# run alternately, one of each per round, so that a slow moment of the machine weighs on all
# of them.
#   bench/issues_list_memory.sh [build dir] [rounds] [elements]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-5}
elements=${3:-200000}
quorvel=$build/bin/cli/quorvel
forge=$build/tests/support/test-forge
for tool in jq python3; do
  command -v $tool >/dev/null || { echo "$tool is missing: apt-get install $tool" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing: apt-get install time" >&2; exit 1; }
for f in "$quorvel" "$forge"; do
  [ -x "$f" ] || { echo "$f is missing: build the tree first" >&2; exit 1; }
done

# shellcheck source=scripts/forge.sh
source scripts/forge.sh
work=$scratch_dir

# Answers as a forge gives them, one file per command, each followed by the number of lines
# its text listing has: titles and bodies short and long (some with escapes and non-ASCII
# text), ids of realistic lengths, optional fields now present and now not.
python3 - "$elements" "$work" <<'PY'
import json, random, sys
random.seed(7)
n, work = int(sys.argv[1]), sys.argv[2]
words = ["build", "runner", "cache", "timeout", "log", "diff", "merge", "queue", "review",
         "crash", "flaky", "test", "docs", "\"quoted\"", "naïve", "path\\to", "arm64", "tls"]
tags = ["bug", "build", "good first issue", "ci", "docs", "performance"]
people = ["alice", "bob", "carol", "dave"]
def text(lo, hi): return " ".join(random.choice(words) for _ in range(random.randint(lo, hi)))
def ident(k, alphabet="klmnopqrstuvwxyz"): return "".join(random.choice(alphabet) for _ in range(k))
def person(i): return random.choice(people) + str(i % 97)
def when(i): return "2026-%02d-%02dT%02d:%02d:00Z" % (i % 12 + 1, i % 28 + 1, i % 24, i % 60)

def issue(i):
    return {"id": i, "title": text(3, 13), "state": random.choice(["open", "open", "closed"]),
            "author": person(i), "change_id": ident(32) if i % 4 else "",
            "tags": random.sample(tags, random.randint(0, 3))}
def repo(i):
    return {"name": "%s-%d" % (random.choice(words[:9]), i), "namespace": "bench",
            "visibility": random.choice(["public", "private"]), "description": text(0, 8)}
def graph(i):
    return {"id": i, "status": random.choice(["open", "ready_for_review", "merged"]),
            "root_change_id": ident(32), "change_count": random.randint(1, 12),
            "target_bookmark": random.choice(["main", "release-1.2"])}
def entry(i):
    return {"id": i, "graph_id": random.randint(1, 99999), "change_id": ident(32),
            "state": random.choice(["queued", "merging", "failed"]), "enqueued_by": person(i),
            "priority": random.randint(0, 9)}
def run(i):
    return {"id": i, "status": random.choice(["passed", "failed", "running", "cancelled"]),
            "trigger": random.choice(["push", "merge_queue"]), "graph_id": random.randint(1, 99999),
            "commit_id": ident(40, "0123456789abcdef"), "started_at": when(i)}
def reply(i): return {"author": person(i), "created_at": when(i), "body": text(2, 20)}

def diff():
    files, left = [], n
    while left > 0:
        hunks = []
        for h in range(4):
            k = min(left, 25)
            left -= k
            hunks.append({"old_start": 10 * h + 1, "old_count": k, "new_start": 10 * h + 1,
                          "new_count": k, "lines": [{"type": random.choice(["context", "added",
                          "removed"]), "text": text(0, 10)} for _ in range(k)]})
            if left == 0: break
        path = "src/%s/%d.cc" % (random.choice(words[:9]), len(files))
        files.append({"old_path": path, "new_path": path, "hunks": hunks})
    lines = sum(2 + sum(1 + len(h["lines"]) for h in f["hunks"]) for f in files)
    return {"files": files}, lines

def change():
    third = n // 3
    return ({"change_id": ident(32), "commit_id": ident(40, "0123456789abcdef"),
             "author": "alice", "email": "alice@example.org", "graph_status": "open",
             "description": "One change\n\nwith a body",
             "reviews": [{"reviewer": person(i), "state": random.choice(["approved", "pending"])}
                         for i in range(third)],
             "issues": [dict(issue(i), file_path="src/a.cc", line=i) for i in range(third)],
             "comments": [{"created_at": when(i), "author": person(i), "body": text(2, 12)}
                          for i in range(n - 2 * third)]},
            14 + n)

def write(name, answer, lines):
    with open("%s/%s.json" % (work, name), "w") as f:
        json.dump(answer, f, ensure_ascii=False, separators=(",", ":"))
    with open("%s/%s.lines" % (work, name), "w") as f:
        f.write("%d\n" % lines)

r = range(1, n + 1)
write("issues", {"issues": [issue(i) for i in r]}, n)
write("repos", [repo(i) for i in r], n)
write("changes", [graph(i) for i in r], n)
write("queue", [entry(i) for i in r], n)
write("ci", [run(i) for i in r], n)
write("diff", *diff())
write("issue", {"issue": dict(issue(1), created_at=when(1), file_path="a.cc", line=3, tags=["bug"],
                             body="Body"), "replies": [reply(i) for i in r]}, 11 + n)
write("change", *change())
PY

# answer file | command words | path the forge answers
commands=(
  "issues|issues list --repo bench/app|/api/v1/bench/app/issues"
  "repos|repo list bench|/api/v1/bench"
  "changes|changes --repo bench/app|/api/v1/bench/app/changes"
  "queue|merge status --repo bench/app|/api/v1/bench/app/queue"
  "ci|ci status --repo bench/app|/api/v1/bench/app/ci"
  "diff|diff --repo bench/app kx|/api/v1/bench/app/change/kx/diff"
  "issue|issues show --repo bench/app 1|/api/v1/bench/app/issues/1"
  "change|change --repo bench/app kx|/api/v1/bench/app/change/kx"
)
answers=()
for c in "${commands[@]}"; do
  IFS='|' read -r name _ path <<<"$c"
  answers+=(--answer "$path" "$work/$name.json")
done

forge_start "$work" "${answers[@]}"
url=$forge_url
mkdir -p "$work/xdg/quorvel"
printf '[default]\nserver = "bench"\n\n[server.bench]\nurl = "%s"\naccess_key_id = "%s"\nsecret_key = "%s"\n' \
  "$url" AKTESTKEY test-secret-key >"$work/xdg/quorvel/config.toml"
export XDG_CONFIG_HOME=$work/xdg HOME=$work

for c in "${commands[@]}"; do
  IFS='|' read -r name words _ <<<"$c"
  # shellcheck disable=SC2086 # the command's words split on purpose
  lines=$("$quorvel" $words | wc -l)
  want=$(cat "$work/$name.lines")
  [ "$lines" -eq "$want" ] || { echo "quorvel $words printed $lines lines, not $want" >&2; exit 1; }
done

# run NAME COMMAND...: one timed run, appending "seconds kilobytes" to $work/runs/NAME.
mkdir "$work/runs"
run() {
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/one" "$@" >/dev/null
  cat "$work/one" >>"$work/runs/$name"
}
for _ in $(seq "$rounds"); do
  run jq jq . "$work/issues.json"
  for c in "${commands[@]}"; do
    IFS='|' read -r name words _ <<<"$c"
    # shellcheck disable=SC2086
    run "$name.text" "$quorvel" $words
    # shellcheck disable=SC2086
    run "$name.json" "$quorvel" $words --json
  done
done

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak() { cut -d' ' -f2 "$work/runs/$1" | sort -n | tail -1; }
jq_time=$(cut -d' ' -f1 "$work/runs/jq" | median)
echo "answers of $elements elements; $rounds rounds; peak RSS in MiB, time in seconds (median)"
printf '%-30s %9s %9s %7s %9s %7s %8s %8s %6s\n' command "answer MB" "text RSS" "x ans" \
  "json RSS" "x ans" "text s" "json s" "x jq"
for c in "${commands[@]}"; do
  IFS='|' read -r name words _ <<<"$c"
  size=$(stat -c %s "$work/$name.json")
  tt=$(cut -d' ' -f1 "$work/runs/$name.text" | median)
  jt=$(cut -d' ' -f1 "$work/runs/$name.json" | median)
  xjq=-
  [ "$name" = issues ] && xjq=$(awk -v t="$tt" -v j="$jq_time" 'BEGIN { printf "%.2f", t / j }')
  label=${words%% --repo*}
  awk -v l="${label% bench}" -v size="$size" -v tk="$(peak "$name.text")" \
    -v jk="$(peak "$name.json")" -v tt="$tt" -v jt="$jt" -v xjq="$xjq" \
    'BEGIN { printf "%-30s %9.1f %9.1f %7.2f %9.1f %7.2f %8.3f %8.3f %6s\n", l, size / 1e6,
             tk / 1024, tk * 1024 / size, jk / 1024, jk * 1024 / size, tt, jt, xjq }'
done
awk -v t="$jq_time" -v kb="$(peak jq)" \
  'BEGIN { printf "jq . on the issues answer: %.3f s, %.1f MiB\n", t, kb / 1024 }'

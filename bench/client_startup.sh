#!/usr/bin/env bash
# Start-up cost of the client beside curl, whole processes on loopback:
#   `quorvel auth whoami` against the bundled test forge vs `curl -s` of the same URL
#     (target: median ratio <= 1.2; curl is the floor for one request from a fresh process),
#   `quorvel --version` vs `curl --version` (start-up alone; target: median ratio <= 1.0).
# The two commands of a pair run alternately, one of each per round, so that a slow moment of
# the machine weighs on both; the figure is the median of the per-round ratios. With
# --instructions it also counts instructions under valgrind's callgrind (steadier than time).
#   bench/client_startup.sh [--instructions] [build dir] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
instructions=false
if [ "${1:-}" = --instructions ]; then instructions=true; shift; fi
build=${1:-build}
rounds=${2:-200}
quorvel=$build/bin/cli/quorvel
forge=$build/tests/support/test-forge
command -v hyperfine >/dev/null || { echo "hyperfine is missing: apt-get install hyperfine" >&2; exit 1; }
command -v jq >/dev/null || { echo "jq is missing: apt-get install jq" >&2; exit 1; }
for f in "$quorvel" "$forge"; do
  [ -x "$f" ] || { echo "$f is missing: build the tree first" >&2; exit 1; }
done

# shellcheck source=scripts/forge.sh
source scripts/forge.sh
work=$scratch_dir
forge_start "$work"
url=$forge_url
mkdir -p "$work/xdg/quorvel"
printf '[default]\nserver = "bench"\n\n[server.bench]\nurl = "%s"\naccess_key_id = "%s"\nsecret_key = "%s"\n' \
  "$url" AKTESTKEY test-secret-key >"$work/xdg/quorvel/config.toml"
export XDG_CONFIG_HOME=$work/xdg HOME=$work
"$quorvel" auth whoami >/dev/null || { echo "quorvel auth whoami failed against $url" >&2; exit 1; }

# pair NAME_A COMMAND_A NAME_B COMMAND_B: alternating rounds, then the median per-round ratio.
pair() {
  local times_a=$work/a.times times_b=$work/b.times
  : >"$times_a"
  : >"$times_b"
  hyperfine -N --warmup 5 --runs 5 --style none "$2" "$4" >/dev/null 2>&1
  for _ in $(seq "$rounds"); do
    hyperfine -N --runs 1 --style none --export-json "$work/round.json" "$2" "$4" >/dev/null 2>&1
    jq -r '.results[0].times[0]' "$work/round.json" >>"$times_a"
    jq -r '.results[1].times[0]' "$work/round.json" >>"$times_b"
  done
  paste "$times_a" "$times_b" | awk -v a="$1" -v b="$3" '
    { ra[NR] = $1; rb[NR] = $2; r[NR] = $1 / $2 }
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j > 0 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END {
      n = NR
      printf "%-22s median %.3f ms\n%-22s median %.3f ms\n", a, median(ra, n) * 1000, b, median(rb, n) * 1000
      printf "median ratio of %d paired runs: %.2f\n", n, median(r, n)
    }'
}

echo "== quorvel auth whoami vs curl -s (target <= 1.2)"
pair "quorvel auth whoami" "$quorvel auth whoami" "curl -s" "curl -s $url/api/v1/user"
echo "== quorvel --version vs curl --version (target <= 1.0)"
pair "quorvel --version" "$quorvel --version" "curl --version" "curl --version"

if $instructions; then
  command -v valgrind >/dev/null || { echo "valgrind is missing: apt-get install valgrind" >&2; exit 1; }
  count() {
    valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  echo "== instructions (callgrind)"
  qa=$(count "$quorvel" auth whoami)
  ca=$(count curl -s "$url/api/v1/user")
  qv=$(count "$quorvel" --version)
  cv=$(count curl --version)
  awk -v qa="$qa" -v ca="$ca" -v qv="$qv" -v cv="$cv" 'BEGIN {
    printf "quorvel auth whoami %.1f M, curl -s %.1f M: %.2f\n", qa / 1e6, ca / 1e6, qa / ca
    printf "quorvel --version %.1f M, curl --version %.1f M: %.2f\n", qv / 1e6, cv / 1e6, qv / cv
  }'
fi

#!/usr/bin/env bash
# Sets everything up, builds in Release and runs the main job: a short client session and a
# one-shot runner job against the bundled test forge on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

quorvel=build/bin/cli/quorvel
runner=build/bin/runner/runner
forge_out=$(mktemp)
scratch=$(mktemp -d)
build/tests/support/test-forge --demo --exit-after-done 1 >"$forge_out" &
forge_pid=$!
trap 'kill "$forge_pid" 2>/dev/null || true; rm -rf "$scratch" "$forge_out"' EXIT
until [ -s "$forge_out" ]; do sleep 0.1; done
forge_url=$(head -n 1 "$forge_out")

# A throwaway configuration directory, so the demo never touches the user's own.
export XDG_CONFIG_HOME=$scratch/config
run() {
  echo
  echo "\$ quorvel $*"
  "$quorvel" "$@"
}

echo "\$ quorvel --version"
"$quorvel" --version
echo
echo "\$ quorvel auth setup    (answers piped in)"
printf 'demo\n%s\nAKTESTKEY\ntest-secret-key\ndemo\n' "$forge_url" | "$quorvel" auth setup
echo
run auth servers
run auth whoami
run repo list
run issues list --repo demo/hello
run issues show --repo demo/hello 1
run diff --repo demo/hello kmnqzvwxyzlm
run merge status --repo demo/hello

echo
echo "\$ runner    (one-shot: job 1 of demo/hello)"
QUORVEL_FORGE_URL=$forge_url QUORVEL_WORK_DIR=$scratch/work QUORVEL_JOB_ID=1 \
  QUORVEL_CLAIM_TOKEN=demo-claim "$runner"
wait "$forge_pid"
echo
echo "What the forge received from the runner:"
tail -n +2 "$forge_out"

#!/usr/bin/env bash
# Sets everything up, builds in Release and runs the main job: a short client session and a
# one-shot runner job against the bundled test forge on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

quorvel=build/bin/cli/quorvel
runner=build/bin/runner/runner
forge=build/tests/support/test-forge
# shellcheck source=scripts/forge.sh
source scripts/forge.sh
forge_start "$scratch_dir" --demo --exit-after-done 1

# A throwaway configuration directory, so the demo never touches the user's own.
export XDG_CONFIG_HOME=$scratch_dir/config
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
QUORVEL_FORGE_URL=$forge_url QUORVEL_WORK_DIR=$scratch_dir/work QUORVEL_JOB_ID=1 \
  QUORVEL_CLAIM_TOKEN=demo-claim "$runner"
forge_wait
echo
echo "What the forge received from the runner:"
tail -n +2 "$scratch_dir/forge.out"

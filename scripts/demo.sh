#!/usr/bin/env bash
# Sets everything up, builds in Release and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build

echo "\$ quorvel --version"
build/bin/cli/quorvel --version

#!/usr/bin/env bash
# Builds everything (installing what is missing) and runs the whole test
# suite: unit tests and the integration tests against servers the fixtures
# start on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
build_dir=${ZARN_BUILD_DIR:-build}
jobs=$(nproc)
((jobs > 8)) && jobs=8
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" "$@"

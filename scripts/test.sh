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
# A test that fails is run once more: servers started on free ports by
# tests running side by side on a loaded machine can lose a port race.
ctest --test-dir "$build_dir" --output-on-failure -j "$jobs" --repeat until-pass:2 "$@"

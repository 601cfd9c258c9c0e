#!/usr/bin/env bash
# Writes the ABI baseline tests/abi/libzarn.abi from a built library:
# run it when a release adds a version node or changes the SONAME, never
# to silence the ABI test. Usage: scripts/abi-baseline.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}
library=$(readlink -f "$build_dir/lib/libzarn.so")
# Source paths are made relative so the file does not depend on the checkout.
abidw --no-show-locs --no-corpus-path --exported-interfaces-only --drop-private-types \
      --suppressions tests/abi/suppressions.ini --headers-dir include/zarn "$library" |
  sed -e "s|path='$PWD/|path='|g" -e "s|comp-dir-path='[^']*'|comp-dir-path='.'|g" \
  > tests/abi/libzarn.abi
echo "wrote tests/abi/libzarn.abi from $library"

#!/usr/bin/env bash
# Installs the Debian packages the build needs (when missing), configures and
# builds zarn and libzarn into build/ (or $ZARN_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t packages < <(grep -v '^#' scripts/packages.txt | sed '/^$/d')
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${ZARN_BUILD_DIR:-build}
sanitize=OFF
[[ "${ZARN_SANITIZE:-0}" == 1 ]] && sanitize=ON
tsan=OFF
[[ "${ZARN_TSAN:-0}" == 1 ]] && tsan=ON
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_SANITIZE=$sanitize \
  -DZARN_TSAN=$tsan >/dev/null
jobs=$(nproc)
((jobs > 8)) && jobs=8
ninja -C "$build_dir" -j "$jobs"

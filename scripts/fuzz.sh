#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UBSan) into
# build-fuzz/ (or $ZARN_FUZZ_BUILD_DIR) and runs each for SECONDS (default
# 60), several at a time ($ZARN_JOBS, default 4), each starting from its seed
# corpus in tests/fuzz/corpus/<name>/. New inputs a run finds are kept in the
# build directory, not in the repository. Exits non-zero when a target
# crashed, leaked, timed out or ran out of memory; the input that did it is
# saved as build-fuzz/fuzz-artifacts/<name>-crash-... and the log beside it.
#   scripts/fuzz.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
# Absolute: some targets change directory before reading their corpus.
build_dir=$(realpath -m "${ZARN_FUZZ_BUILD_DIR:-build-fuzz}")
jobs=${ZARN_JOBS:-4}

CC=clang CXX=clang++ cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZARN_FUZZ=ON -DZARN_TESTS=OFF >/dev/null
ninja -C "$build_dir" -j "$jobs" fuzz

if (($#)); then
  targets=("$@")
else
  mapfile -t targets < <(find "$build_dir/tests/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x \
                           -printf '%f\n' | sort)
fi
artifacts="$build_dir/fuzz-artifacts"
mkdir -p "$artifacts"

# One target: grown corpus in the build directory, seeds read alongside.
run_one() {
  local target=$1 name=${1#fuzz_}
  local seeds=$PWD/tests/fuzz/corpus/$name grown=$build_dir/fuzz-corpus/$name
  mkdir -p "$grown"
  [[ -d $seeds ]] || seeds=
  local status=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    "$build_dir/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$artifacts/$name-" \
      "$grown" $seeds >"$artifacts/$name.log" 2>&1 || status=$?
  echo "$status" >"$artifacts/$name.status"
}

failed=()
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do wait -n || true; done
  run_one "$target" &
done
wait

printf '%-28s %8s %10s %s\n' target seconds runs result
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  log=$artifacts/$name.log
  status=$(cat "$artifacts/$name.status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  took=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |runtime error:|out-of-memory' "$log" || ((status)); then
    failed+=("$name")
    result="FAILED (see $log)"
  else
    result=ok
  fi
  printf '%-28s %8s %10s %s\n' "$name" "${took:-?}" "${runs:-?}" "$result"
done
if ((${#failed[@]})); then
  echo "fuzz targets that failed: ${failed[*]}" >&2
  exit 1
fi

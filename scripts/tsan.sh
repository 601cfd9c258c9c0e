#!/usr/bin/env bash
# The thread sanitizer run: builds the library and the C programs that use
# it from several threads (tests/share_probe, tests/multi_probe, the
# programs of tests/capi) with ThreadSanitizer, nothing else, and runs
# their integration tests against servers on loopback. A data race the
# sanitizer sees fails the run.
# Expects the packages of scripts/packages.txt (scripts/bootstrap.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${ZARN_BUILD_DIR:-build-tsan}
jobs=${ZARN_JOBS:-$(nproc)}
((jobs > 8)) && jobs=8
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_TSAN=ON \
  -DZARN_SANITIZE=OFF >/dev/null
capi=(capi_cookies capi_transfer capi_misuse capi_exception capi_connect_only capi_multi_cleanup
  capi_multi_misuse)
ninja -C "$build_dir" -j "$jobs" share_probe multi_probe "${capi[@]}"
supp="$PWD/tests/integration/openssl_tsan.supp"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 suppressions=$supp"
ZARN_BUILD_DIR=$(cd "$build_dir" && pwd)
export ZARN_BUILD_DIR ZARN_CAPI_DIR="$ZARN_BUILD_DIR/tests/capi" ZARN_SOURCE_DIR="$PWD"
export PYTHONDONTWRITEBYTECODE=1
cd tests/integration
# (The HTTP/2 streams file also runs the tool once; that one needs the
# tool's own build and is left to the other suites.)
tests=(test_share.py test_multi.py test_library_api.py test_http2_streams.py)
log="$ZARN_BUILD_DIR/tsan-pytest.log"
run() {
  /usr/bin/python3 -m pytest -q -o cache_dir="$ZARN_BUILD_DIR/.pytest_cache" "$@" \
    -k "not parallel_tool_run" "${tests[@]}" 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}
run && exit 0
# A race report fails the run at once: it shows up when threads meet, and
# one is enough. Any other failure gets one more try, as in the other
# suites, for a test that lost a race with the clock on a loaded machine.
if grep -q "ThreadSanitizer:" "$log"; then exit 1; fi
echo "tsan.sh: no data race was reported; running the failed tests once more"
run --last-failed

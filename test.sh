#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
#   ./test.sh              normal build (build/)
#   ./test.sh --sanitize   UBSan everywhere, ASan for the tests that never map the guest window (build-sanitize/)
#   any further words go to ctest (for example -R Props)
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup.sh

dir=build
cmake_args=()
if [ "${1:-}" = "--sanitize" ]; then
  shift
  dir=build-sanitize
  cmake_args+=(-DOMBRIX_SANITIZE=ON)
fi
jobs=$(nproc)
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}"
fi
ninja -C "$dir" -j "$jobs"
# The tests' folders go into a folder of this run's own: a name made from a reused process id never
# finds an earlier run's files. Kept when a test fails, for its pictures and logs.
TEST_TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-tests.XXXXXX")
export TEST_TMPDIR
# Pipeline and shader caches of the tests stay in that folder too, out of the user's cache.
export XDG_CACHE_HOME="$TEST_TMPDIR/cache"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
rm -rf "$TEST_TMPDIR"

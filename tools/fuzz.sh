#!/usr/bin/env bash
# Builds one libFuzzer target with clang-14 (coverage, ASan, UBSan) in build-fuzz/ and runs it on a copy
# of its seed corpus. The normal suite never fuzzes: it replays the seed corpora.
#   tools/fuzz.sh TARGET [SECONDS]     TARGET: io_namespace, disc or mods; SECONDS defaults to 60
# More libFuzzer flags come from FUZZ_FLAGS, for example FUZZ_FLAGS="-jobs=2 -workers=2".
# The target's standard error is closed (the library logs every damaged image); to see why a finding
# aborts, run it alone: build-fuzz/tests/native/.../TARGET_fuzz FILE.
# Inputs it keeps land in build-fuzz/corpus/TARGET/, findings (crash-*, leak-*, timeout-*, slow-unit-*)
# and the -jobs logs in build-fuzz/findings/TARGET/. A finding joins the seed corpus once it is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh

target=${1:-}
seconds=${2:-60}
case "$target" in
  io_namespace) seeds=tests/native/kernel/fuzz/io_namespace; exe=tests/native/kernel/io_namespace_fuzz; max_len=1200 ;;
  disc) seeds=tests/native/core/fuzz/disc; exe=tests/native/core/disc_fuzz; max_len=16384 ;;
  mods) seeds=tests/native/app/fuzz/mods; exe=tests/native/app/mods_fuzz; max_len=4096 ;;
  *) echo "usage: tools/fuzz.sh io_namespace|disc|mods [SECONDS]" >&2; exit 2 ;;
esac

dir=$PWD/build-fuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DOMBRIX_FUZZ=ON
fi
ninja -C "$dir" -j4 "${target}_fuzz"

corpus=$dir/corpus/$target
findings=$dir/findings/$target
mkdir -p "$corpus" "$findings"
cp -n "$seeds"/* "$corpus"/
cd "$findings"
# shellcheck disable=SC2086  # FUZZ_FLAGS is a list of flags
"$dir/$exe" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -close_fd_mask=2 \
  -artifact_prefix="$findings/" ${FUZZ_FLAGS:-} "$corpus"

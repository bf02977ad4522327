#!/usr/bin/env bash
# Builds one libFuzzer target with clang-14 (coverage, ASan, UBSan) in build-fuzz/ and runs it on a copy
# of its seed corpus. The normal suite never fuzzes: it replays the seed corpora.
#   tools/fuzz.sh TARGET [SECONDS]     TARGET: io_namespace, disc, mods, xbe, xbe_load or xbox_data;
#                                      SECONDS defaults to 60
# xbe_load maps the guest window, which ASan's shadow memory would overlap: it is built in build-fuzz-window/
# with UBSan only, the others in build-fuzz/ with ASan and UBSan; the folders below are that build's.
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
window=
case "$target" in
  io_namespace) seeds=tests/native/kernel/fuzz/io_namespace; exe=tests/native/kernel/io_namespace_fuzz; max_len=1200 ;;
  disc) seeds=tests/native/core/fuzz/disc; exe=tests/native/core/disc_fuzz; max_len=16384 ;;
  apu) seeds=tests/native/dev/fuzz/apu; exe=tests/native/dev/apu_fuzz; max_len=8192 ;;
  dsp) seeds=tests/native/dev/fuzz/dsp; exe=tests/native/dev/dsp_fuzz; max_len=12289 ;;
  mods) seeds=tests/native/app/fuzz/mods; exe=tests/native/app/mods_fuzz; max_len=4096 ;;
  nvnet) seeds=tests/native/dev/fuzz/nvnet; exe=tests/native/dev/nvnet_fuzz; max_len=8192 ;;
  usb) seeds=tests/native/dev/fuzz/usb; exe=tests/native/dev/usb_fuzz; max_len=8192 ;;
  xbe) seeds=tests/native/core/fuzz/xbe; exe=tests/native/core/xbe_fuzz; max_len=8192 ;;
  xbe_load) seeds=tests/native/core/machine/fuzz/xbe_load; exe=tests/native/core/machine/xbe_load_fuzz; max_len=16384
    window=1 ;;
  xbox_data) seeds=tests/native/app/fuzz/xbox_data; exe=tests/native/app/xbox_data_fuzz; max_len=16384 ;;
  *) echo "usage: tools/fuzz.sh apu|io_namespace|disc|dsp|mods|nvnet|usb|xbe|xbe_load|xbox_data [SECONDS]" >&2; exit 2 ;;
esac

dir=$PWD/build-fuzz
window_flag=OFF
if [ -n "$window" ]; then
  dir=$PWD/build-fuzz-window
  window_flag=ON
fi
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DOMBRIX_FUZZ=ON -DOMBRIX_FUZZ_WINDOW=$window_flag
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

#!/usr/bin/env bash
# Savestates with damaged section contents, loaded by the real program: builds the program with UBSan
# (clang, build-statefuzz/; the program maps the guest window at 0, so no ASan), makes real states of the
# project's own guest programs (kernel threads, timers, files and the cache drive; audio voices and the GP
# DSP; the USB driver with a pad; the GPU's channel; a drawing loop; the network card) and runs statefuzz
# on them. A developer tool: the suite never runs it; what it finds becomes a row of the suite's
# corruption tables once fixed.
#   tools/statefuzz.sh [SECONDS] [TAG,TAG,...]     SECONDS defaults to 300; TAGs: the sections changed
# JOBS (default 4) processes at once, SEED for a run that can be made again. The corpus is made once, in
# build-statefuzz/statefuzz/corpus/ (remove it to make it again); findings land in
# build-statefuzz/statefuzz/findings/ (state, log, what was changed), the tally in .../summary. To see a
# finding again: build-statefuzz/ombrix ISO console hdd=HDD loadstate=FINDING.qvs, with the case's
# variables (corpus/cases).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/setup.sh

seconds=${1:-300}
tags=${2:-}
dir=$PWD/build-statefuzz
if [ ! -f "$dir/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -G Ninja -DOMBRIX_SANITIZE=ON
fi
programs=(state_roundtrip apu_state apu_dsp ohci pbops pbsave nvnet)
ninja -C "$dir" -j4 ombrix statefuzz $(printf 'guest_%s_build ' "${programs[@]}")

out=$dir/statefuzz
corpus=$out/corpus
export SDL_AUDIODRIVER=dummy XDG_CACHE_HOME=$out/cache
# The controllers the USB case's program expects: the default ports, no front-panel hub.
unset NC_PADS NC_PAD_MASK NC_USB_FRONT_HUB
iso() { find "$dir/tests/guest" -name "$1.iso" | head -1; }

# One real state: NAME PROGRAM MARK TIMEOUT_S ENDS [VAR=VALUE ...]. The program runs with the debug save
# at MARK kernel calls; the state's own load must go through before it joins the cases.
make_case() {
  local name=$1 program=$2 mark=$3 timeout=$4 ends=$5
  shift 5
  local at=$corpus/$name image
  image=$(iso "$program")
  rm -rf "$at"
  mkdir -p "$at/hdd"
  # A program that runs on is stopped by the timeout (quietly: the shell would report the kill).
  (env "$@" DEBUG_MORVO_SAVESTATE="$at/s.qvs#$mark" timeout -s KILL "$((timeout + 30))" \
    "$dir/ombrix" "$image" console "hdd=$at/hdd" 2> "$at/save.log" || true) 2> /dev/null
  if ! grep -q "save $at/s.qvs: done" "$at/save.log"; then
    echo "statefuzz.sh: $name: no state (see $at/save.log)" >&2
    return
  fi
  (env "$@" timeout -s KILL "$timeout" "$dir/ombrix" "$image" console "hdd=$at/hdd" "loadstate=$at/s.qvs" \
    2> "$at/load.log" || true) 2> /dev/null
  if ! grep -q "load $at/s.qvs: done" "$at/load.log"; then
    echo "statefuzz.sh: $name: its state does not load (see $at/load.log)" >&2
    return
  fi
  (IFS=$'\t'; echo "$name"$'\t'"$image"$'\t'"$at/s.qvs"$'\t'"$at/hdd"$'\t'"$timeout"$'\t'"$ends${*:+$'\t'}$*") \
    >> "$corpus/cases.new"
}

if [ ! -f "$corpus/cases" ]; then
  mkdir -p "$corpus"
  rm -f "$corpus/cases.new"
  pads=("NC_PAD_SCRIPT=0:b+rx=-9:600000,300:back:600000")
  # The network card sends to its own LAN port: what it sends comes back through its receive ring.
  port=$((20000 + RANDOM % 20000))
  net=("NC_NET=net=lan lanport=$port lanbind=127.0.0.1 lanbcast=127.0.0.1 lanpeers=127.0.0.1:$port dns=127.0.0.1 kai=127.0.0.1")
  make_case roundtrip state_roundtrip 700 20 1
  make_case apu apu_state 34 20 1
  make_case dsp apu_dsp 12 20 1 NC_APU_DSP=1
  make_case usb ohci 350 20 1 "${pads[@]}"
  make_case channel pbops 15 40 1
  make_case draw pbsave 100 4 0
  make_case nic nvnet 10 5 0 "${net[@]}"
  mv "$corpus/cases.new" "$corpus/cases"
fi
cat "$corpus/cases"

# shellcheck disable=SC2086  # the seed is left out when not given
"$dir/tools/statefuzz" "$dir/ombrix" "$corpus/cases" "$out" "$seconds" "${JOBS:-4}" "$tags" ${SEED:-}

#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the program need.
# Skips what is already installed, so a second run costs one dpkg query.
set -euo pipefail

packages=(
  # build
  cmake ninja-build pkg-config g++ libgtest-dev libgmock-dev
  # guest programs: clang for i386, lld-link, llvm-dlltool
  clang-14 lld-14 llvm-14
  # fuzzing (tools/fuzz.sh): libFuzzer
  libclang-rt-14-dev
  # libraries of the program
  libsdl2-dev libvulkan-dev libvulkan-volk-dev mesa-vulkan-drivers glslang-dev glslang-tools
  libzydis-dev libslirp-dev zlib1g-dev libxxhash-dev libstb-dev
  # references and test hosts
  libunicorn-dev qemu-user xvfb xauth vulkan-validationlayers
  # DSP56000-family assembler for the DSP test programs
  a56
  # an independent ADPCM decoder for the audio tests
  sox
  # the dashboard's fonts: its own face (Play), then fallbacks for other scripts: Latin and symbols, CJK, Korean
  fonts-play fonts-dejavu-core fonts-droid-fallback fonts-nanum
  # programs the dashboard runs: the folder and file dialogs, and the box-art downloads
  zenity curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages: ${missing[*]}; run as root or install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y --no-install-recommends "${missing[@]}"

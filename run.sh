#!/usr/bin/env bash
# Installs what is missing, builds, and runs ombrix: ./run.sh [disc image] [options]
# Without arguments it opens the dashboard (the game library).
#
# The user's data (ombrix.ini, the hard-disk folder with the game saves, savestates, screenshots, mods,
# the library) lives in OMBRIX_DATA_DIR, by default $XDG_DATA_HOME/ombrix (~/.local/share/ombrix): never
# in build/, which a clean of the build tree deletes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/tools/setup.sh"
if [ ! -f "$here/build/build.ninja" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
fi
ninja -C "$here/build" ombrix >/dev/null

if [ -z "${OMBRIX_DATA_DIR:-}" ]; then
  xdg="${XDG_DATA_HOME:-}"
  [ "${xdg:0:1}" = "/" ] || xdg="$HOME/.local/share"
  OMBRIX_DATA_DIR="$xdg/ombrix"
  # Data an older run.sh left beside the program moves once to the data folder, before a clean loses it.
  if [ ! -e "$OMBRIX_DATA_DIR" ]; then
    old=()
    for f in ombrix.ini ombrix.log games hdd hle states mods screenshots covers mods_run.txt; do
      [ -e "$here/build/$f" ] && old+=("$here/build/$f")
    done
    if [ ${#old[@]} -gt 0 ]; then
      mkdir -p "$OMBRIX_DATA_DIR"
      mv "${old[@]}" "$OMBRIX_DATA_DIR/"
      echo "run.sh: your settings and saves moved from build/ to $OMBRIX_DATA_DIR" >&2
    fi
  fi
  export OMBRIX_DATA_DIR
fi
exec "$here/build/ombrix" "$@"

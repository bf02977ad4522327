#!/usr/bin/env bash
# Installs what is missing, builds, and runs ombrix: ./run.sh [disc image] [options]
# Without arguments it opens the dashboard (the game library).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/tools/setup.sh"
if [ ! -f "$here/build/build.ninja" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
fi
ninja -C "$here/build" ombrix >/dev/null
exec "$here/build/ombrix" "$@"

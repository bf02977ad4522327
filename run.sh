#!/usr/bin/env bash
# Installs what is missing, builds, and runs ombrix: ./run.sh [disc image] [options]
# Without arguments it boots the project's own demo program (tests/guest/hello) with its log on the terminal.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
"$here/tools/setup.sh"
if [ ! -f "$here/build/build.ninja" ]; then
  cmake -S "$here" -B "$here/build" -G Ninja >/dev/null
fi
if [ "$#" -eq 0 ]; then
  ninja -C "$here/build" ombrix guest_hello_build >/dev/null
  set -- "$here/build/tests/guest/hello/hello/hello.iso" console
else
  ninja -C "$here/build" ombrix >/dev/null
fi
exec "$here/build/ombrix" "$@"

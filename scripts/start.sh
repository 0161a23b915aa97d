#!/usr/bin/env bash
# Installs what is missing, builds, and starts Mathwick: with its window where there is a
# display, headless otherwise. Extra arguments go to the program (e.g. --headless).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$here/scripts/setup.sh" >/dev/null
"$here/scripts/build.sh" mathwick >/dev/null
args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  args+=(--headless)
fi
exec "$here/build/mathwick" "${args[@]}"

#!/usr/bin/env bash
# Configures and builds the program, the tests and the benches in build/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="${MWK_JOBS:-$(nproc)}"
if [ ! -f build/build.ninja ]; then
  launcher=()
  # ccache is optional: it only makes rebuilds faster where it is installed.
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
ninja -C build -j"$jobs" "$@"

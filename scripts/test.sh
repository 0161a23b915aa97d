#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the unit and end-to-end tests
# (without the slow `oracle` label), then short fuzz runs of every parser in a clang build.
#   MWK_ORACLE=1 scripts/test.sh   also runs the oracle tests (pandoc, LibreOffice)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"

label_filter=(-LE "oracle|fuzz")
if [ "${MWK_ORACLE:-0}" = "1" ]; then label_filter=(-LE fuzz); fi
ctest --test-dir build --output-on-failure -j2 "${label_filter[@]}"

# Fuzz smoke runs: libFuzzer needs clang, which the setup installs. Every step runs every time
# and a fuzzer that cannot be built, or a build with no fuzz tests in it, fails the script.
if ! command -v clang++ >/dev/null 2>&1; then
  echo "test: clang++ is missing; run scripts/setup.sh" >&2
  exit 1
fi
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMWK_FUZZ=ON -DMWK_TESTS=OFF -DMWK_BENCH=OFF >/dev/null
fi
ninja -C build-fuzz -j"${MWK_JOBS:-$(nproc)}" fuzzers
ctest --test-dir build-fuzz --output-on-failure --no-tests=error -L fuzz

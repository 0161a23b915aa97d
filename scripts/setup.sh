#!/usr/bin/env bash
# Installs everything Mathwick needs to build, run and test on Debian 12.
# Idempotent: a second run installs nothing new and finishes quickly.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev libfuzzer-14-dev
  # libraries
  libxml2-dev libcpp-httplib-dev libboost-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libopencv-dev libturbojpeg0-dev libpng-dev libexif-dev libcairo2-dev
  libqrencode-dev libzip-dev libwebkit2gtk-4.1-dev libgtk-3-dev libxcb1-dev libpango1.0-dev
  # the global hotkeys (key grabs, raw key events) and the snipper's overlay; the mirror's capture
  libx11-dev libxi-dev libxcomposite-dev
  # tests and benches
  libgtest-dev libgmock-dev libbenchmark-dev
  # fonts for drawing
  fonts-dejavu-core fonts-noto-cjk
  # the USB link to Android tablets
  adb
  # the relay server's shared room store (hiredis) and the Redis its tests start
  libhiredis-dev redis-server
  # page and add-in tests, clipboard and window screenshots, reading QR codes back
  chromium chromium-driver xvfb xclip x11-utils xauth procps psmisc curl python3 zbar-tools
  # the desktop window: its tray icon, a session bus for the single-instance tests, driving and
  # photographing the window under Xvfb, checking the applications-menu entry
  libayatana-appindicator3-1 dbus libglib2.0-bin xdotool desktop-file-utils x11-apps imagemagick
  # independent oracles (labelled tests)
  pandoc
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The machine image ships Node.js 20 with its own npm; Debian's npm conflicts with it, so
# Debian's packages are only the fallback where no node is installed at all.
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# LibreOffice is large and used only by the labelled oracle tests.
# Writer alone is not enough: the equation package check opens presentations.
if [ "${MWK_WITH_LIBREOFFICE:-0}" = "1" ] && ! dpkg -s libreoffice-impress libreoffice-math poppler-utils >/dev/null 2>&1; then
  $SUDO apt-get install -y -qq --no-install-recommends libreoffice-impress libreoffice-writer libreoffice-math poppler-utils >/dev/null
fi

# npm packages for the add-in and page tests (no browser download: Debian's chromium is used).
if [ -f "$here/tests/js/package.json" ]; then
  if [ ! -d "$here/tests/js/node_modules" ] || [ "$here/tests/js/package.json" -nt "$here/tests/js/node_modules" ]; then
    (cd "$here/tests/js" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --silent && touch node_modules)
  fi
fi
echo "setup: ready"

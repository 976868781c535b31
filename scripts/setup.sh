#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

# Debian packages: toolchain, native libraries, and what the tests run on.
packages=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libssl-dev nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev brotli libpng-dev libx11-dev libxtst-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libsecret-1-dev
  libfreetype-dev libfontconfig-dev fonts-dejavu-core fonts-wqy-microhei fonts-noto-color-emoji fonts-symbola
  libgtest-dev libgmock-dev googletest
  xvfb xauth openbox webkit2gtk-driver dbus dbus-x11 gnome-keyring libsecret-tools libglib2.0-bin scrot
  minisign openssl chromium python3
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ((${#missing[@]})); then
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Node.js comes with the machine image; install Debian's only where there is none.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq nodejs npm
fi

# npm packages, exactly as the lock file says.
(cd web && npm ci --no-audit --no-fund)

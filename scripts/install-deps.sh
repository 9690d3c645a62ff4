#!/usr/bin/env bash
# Installs every Debian and npm package needed to build, run and test Palisandrix.
# Run as root on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
BUILD_PKGS=(cmake ninja-build pkg-config g++ git
  libwebkit2gtk-4.1-dev libgtk-3-dev libssh-dev libssl-dev libargon2-dev
  libzstd-dev libbrotli-dev nlohmann-json3-dev libspdlog-dev libudev-dev
  libgtest-dev libgmock-dev libxcb1-dev libxcb-xtest0-dev
  # The .deb: dpkg-shlibdeps computes its Depends, file finds the executables for it.
  dpkg-dev file)
# The page draws its icons with emoji.
RUNTIME_PKGS=(fonts-noto-color-emoji)
TEST_PKGS=(openssh-server openssh-client socat rsync sshpass xvfb xauth dbus dbus-x11
  xdotool xclip webkit2gtk-driver python3 python3-cryptography python3-argon2
  python3-zstandard procps util-linux x11-utils desktop-file-utils appstream)

missing=()
for p in "${BUILD_PKGS[@]}" "${RUNTIME_PKGS[@]}" "${TEST_PKGS[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node.js may come from elsewhere with npm bundled; Debian's packages only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Front-end dependencies, locked in package-lock.json.
if [ ! -d node_modules/@xterm/xterm ] || [ package-lock.json -nt node_modules ]; then
  npm ci --no-audit --no-fund
fi

# A local account with a password, for the password-authentication tests.
if [ "$(id -u)" = 0 ] && ! id palitest >/dev/null 2>&1; then
  useradd -m -s /bin/sh palitest
fi
if [ "$(id -u)" = 0 ]; then
  echo 'palitest:palitest-pw-7731' | chpasswd
fi

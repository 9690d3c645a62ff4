#!/usr/bin/env bash
# Installs the Debian and npm packages needed to build and run Palisandrix: no server,
# no account (the tests' own packages and account come from scripts/test.sh).
# Run as root on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
BUILD_PKGS=(cmake ninja-build pkg-config g++ git
  libwebkit2gtk-4.1-dev libgtk-3-dev libssh-dev libssl-dev libargon2-dev
  libzstd-dev libbrotli-dev nlohmann-json3-dev libspdlog-dev libudev-dev libxcb1-dev libxcb-xtest0-dev
  # The build folder is configured with its tests (built only by the test command).
  libgtest-dev libgmock-dev
  # The .deb: dpkg-shlibdeps computes its Depends, file finds the executables for it.
  dpkg-dev file)
# The page draws its icons with emoji.
RUNTIME_PKGS=(fonts-noto-color-emoji)

missing=()
for p in "${BUILD_PKGS[@]}" "${RUNTIME_PKGS[@]}"; do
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

# An earlier set-up left the test account open with a password written in the
# source; lock it unless a test run holds it now.
if [ "$(id -u)" = 0 ]; then
  bash scripts/test-account.sh close
fi

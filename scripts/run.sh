#!/usr/bin/env bash
# Installs what is needed, builds, and starts Palisandrix.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ "$(id -u)" = 0 ]; then
  # WebKit's sandbox refuses to start as root.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
exec ./build/src/framework/palisandrix "$@"

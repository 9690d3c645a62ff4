#!/usr/bin/env bash
# Installs what building and running need, builds the program alone, and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh program
if [ "$(id -u)" = 0 ]; then
  # WebKit's sandbox refuses to start as root.
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
fi
exec ./build/src/framework/palisandrix "$@"

#!/usr/bin/env bash
# Installs what is needed, builds everything, and runs every test through ctest, with
# a virtual display and a D-Bus session for the window tests; then the sanitizer stage.
# As root, the password-login tests' account is open for the run and locked again
# when it ends, also on failure (scripts/test-account.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/install-test-deps.sh
bash scripts/build.sh
if [ "$(id -u)" = 0 ]; then
  export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
  trap "bash '$PWD/scripts/test-account.sh' close $$" EXIT
  bash scripts/test-account.sh open $$
fi
export PALISANDRIX_BUILD_DIR="$PWD/build"
status=0
(cd build && xvfb-run -a -s "-screen 0 1600x1000x24" \
  dbus-run-session -- ctest --output-on-failure -j "${CTEST_JOBS:-4}" "$@") || status=$?
# The tests that need no window again, under AddressSanitizer and UBSan
# (PALISANDRIX_SANITIZERS=0 leaves this out).
if [ "${PALISANDRIX_SANITIZERS:-1}" != 0 ]; then
  bash scripts/test-sanitizers.sh "$@" || status=$?
fi
exit $status

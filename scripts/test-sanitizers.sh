#!/usr/bin/env bash
# The sanitizer stage: builds everything but the window a second time, into
# build-asan/, with AddressSanitizer (leak checking on) and UndefinedBehaviorSanitizer,
# and runs every test that needs no window under them. Any report fails the stage;
# tests/sanitizers/*.supp holds the few reports from system libraries we accept, each
# with its reason. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
# SANITIZER=thread makes the manual ThreadSanitizer run instead (build-tsan/).
SANITIZER=${SANITIZER:-address}
SUPP="$PWD/tests/sanitizers"
case "$SANITIZER" in
  address)
    BUILD_DIR=${SAN_BUILD_DIR:-build-asan}
    SAN_FLAGS="-fsanitize=address,undefined -fno-omit-frame-pointer"
    export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:check_initialization_order=1:strict_init_order=1:detect_odr_violation=2"
    export LSAN_OPTIONS="suppressions=$SUPP/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$SUPP/ubsan.supp"
    ;;
  thread)
    BUILD_DIR=${SAN_BUILD_DIR:-build-tsan}
    SAN_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPP/tsan.supp"
    ;;
  *) echo "SANITIZER must be address or thread" >&2; exit 2 ;;
esac
start=$(date +%s)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALISANDRIX_GUI=OFF \
  "-DCMAKE_C_FLAGS=$SAN_FLAGS" "-DCMAKE_CXX_FLAGS=$SAN_FLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=$SAN_FLAGS" "-DCMAKE_SHARED_LINKER_FLAGS=$SAN_FLAGS" >/dev/null
ninja -C "$BUILD_DIR"
built=$(date +%s)

# The password tests' account, held for this stage too (also when run alone).
if [ "$(id -u)" = 0 ]; then
  trap "bash '$PWD/scripts/test-account.sh' close $$" EXIT
  bash scripts/test-account.sh open $$
fi

export PALISANDRIX_BUILD_DIR="$PWD/$BUILD_DIR"
cd "$BUILD_DIR"
status=0
ctest --output-on-failure -j "${CTEST_JOBS:-4}" -LE gui "$@" || status=$?
echo "$SANITIZER sanitizer stage: build $((built - start)) s, tests $(($(date +%s) - built)) s"
exit $status

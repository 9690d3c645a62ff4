#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang-19 (fuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for SECONDS (default 60),
# one after the other, starting from its seed corpus in tests/fuzz/corpus/<target>/.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 120 sftp_replies
#
# New inputs stay in build-fuzz/corpus/; an input that finds a fault is written to
# build-fuzz/artifacts/<target>/ and named at the end. Keep it as
# tests/fuzz/regressions/<target>/<name> once fixed: the ordinary build's ctest test
# fuzz_replay_<target> replays it from then on.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}

# Debian's clang 14 lacks std::expected; clang-19 builds the project.
if ! command -v clang++-19 >/dev/null || ! dpkg -s libclang-rt-19-dev >/dev/null 2>&1; then
  SUDO=$([ "$(id -u)" -eq 0 ] && echo "" || echo sudo)
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y clang-19 libclang-rt-19-dev
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name#fuzz_}")
  done
fi

FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPALISANDRIX_GUI=OFF -DPALISANDRIX_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  "-DCMAKE_C_FLAGS=$FLAGS" "-DCMAKE_CXX_FLAGS=$FLAGS" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
ninja -C "$BUILD_DIR" "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
summary=()
found=0
for t in "${targets[@]}"; do
  corpus="$BUILD_DIR/corpus/$t" artifacts="$BUILD_DIR/artifacts/$t" log="$BUILD_DIR/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  echo "== $t: ${SECONDS_EACH} s"
  start=$(date +%s)
  status=0
  "$BUILD_DIR/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -print_final_stats=1 -timeout=20 \
    -rss_limit_mb=2048 -artifact_prefix="$artifacts/" "$corpus" "tests/fuzz/corpus/$t" >"$log" 2>&1 || status=$?
  ran=$(( $(date +%s) - start ))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
  faults=$(find "$artifacts" -type f | wc -l)
  if [ "$status" -ne 0 ] || [ "$faults" -ne 0 ]; then found=1; fi
  summary+=("$t: ${ran} s, ${runs} runs, corpus $(find "$corpus" -type f | wc -l) files, exit $status, fault inputs $faults")
  [ "$faults" -eq 0 ] || find "$artifacts" -type f | sed 's/^/    /'
done
echo
printf '%s\n' "${summary[@]}"
[ "$found" -eq 0 ] || echo "Faults found: see $BUILD_DIR/logs/ and $BUILD_DIR/artifacts/" >&2
exit $found

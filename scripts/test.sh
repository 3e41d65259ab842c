#!/usr/bin/env bash
# Installs what is missing, builds Hopscan twice (plain, and with AddressSanitizer
# and UBSan), runs each fuzzer briefly, and runs every test in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
jobs=$(nproc)

scripts/build.sh build
scripts/build.sh build-asan -DHOPSCAN_SANITIZE=ON -DHOPSCAN_BENCH=OFF
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0

# A short run of every fuzzer (clang, libFuzzer), about 20 s each.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DHOPSCAN_FUZZ=ON \
  -DBUILD_TESTING=OFF -DHOPSCAN_BENCH=OFF >/dev/null
cmake --build build-fuzz --target hopscan_fuzzers
for fuzzer in build-fuzz/tests/fuzz/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  echo "fuzzing $(basename "$fuzzer") for 20 s"
  "$fuzzer" -max_total_time=20 -max_len=4096 -artifact_prefix=build-fuzz/ 2>&1 | tail -n 3 || status=1
done

# The test runs come last, so that ctest's summary closes the output.
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
exit $status

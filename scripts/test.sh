#!/usr/bin/env bash
# Installs what is missing, builds Hopscan twice (plain, and with AddressSanitizer
# and UBSan) and runs every test in both builds.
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
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1
exit $status

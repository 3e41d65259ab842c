#!/usr/bin/env bash
# Installs what is missing, builds Hopscan and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build build --target hopscan
exec build/hopscan "$@"

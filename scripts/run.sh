#!/usr/bin/env bash
# Installs what is missing, builds Hopscan and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build -DHOPSCAN_BENCH=OFF -DBUILD_TESTING=OFF
exec build/hopscan "$@"

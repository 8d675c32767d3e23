#!/usr/bin/env bash
# Builds what the demo runs, the way a user's machine builds it: the project's defaults, warnings
# left as warnings (a newer compiler's new warning must not stop anyone from running the program).
# Usage: build-demo.sh   (DEMO_BUILD_DIR=DIR builds elsewhere than build-demo)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${DEMO_BUILD_DIR:-build-demo}
VOXA_TARGETS="p2pserver devicesim voxa2cli VOXA2Player" \
  bash "$root/scripts/build.sh" "$dir" -DVOXA_BUILD_TESTS=OFF -DVOXA_BUILD_BENCH=OFF

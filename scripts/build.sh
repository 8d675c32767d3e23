#!/usr/bin/env bash
# Configures and builds one tree. Usage: [VOXA_TARGETS="a b"] build.sh DIR [extra cmake args...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
jobs=${VOXA_JOBS:-$(nproc)}
cmake -S "$root" -B "$root/$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
targets=()
for t in ${VOXA_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$root/$dir" -j "$jobs" "${targets[@]}"

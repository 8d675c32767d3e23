#!/usr/bin/env bash
# Builds the project twice (warnings as errors; ASan+UBSan), checks that both hold every program
# and the window's tests, runs every test in both, runs the demo once as a user would see it
# (scripts/demo-smoke.sh), then gives every fuzzer a short run from its seed corpus
# (fuzz/corpus/<target>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
fuzz_seconds=${VOXA_FUZZ_SECONDS:-15}
status=0

bash scripts/build.sh build -DVOXA_WERROR=ON
bash scripts/build.sh build-asan -DVOXA_WERROR=ON -DVOXA_SANITIZE=ON -DVOXA_BUILD_BENCH=OFF
bash scripts/check-build.sh build
bash scripts/check-build.sh build-asan --host-only

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen

# A case that fails is run once more on its own (real-time sound and picture cases can miss
# their windows when two tests load the 2 cores at once); a second failure fails the run.
echo "== tests (release build)"
(cd build && { ctest --output-on-failure -j 2 --timeout 600 || ctest --rerun-failed --output-on-failure --timeout 600; }) || status=1
echo "== tests (ASan+UBSan build)"
(cd build-asan && { ctest --output-on-failure -j 2 --timeout 900 || ctest --rerun-failed --output-on-failure --timeout 900; }) || status=1

echo "== the demo on a virtual desktop"
bash scripts/demo-smoke.sh || status=1

fuzzers="fuzz_receive fuzz_p2p_datagram fuzz_open_session fuzz_server_datagram fuzz_server_files fuzz_init_string fuzz_nal_units
  fuzz_turn_message fuzz_audio fuzz_capchip_ram fuzz_settings_store"
VOXA_TARGETS="$fuzzers" bash scripts/build.sh build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVOXA_FUZZ=ON -DVOXA_BUILD_TESTS=OFF -DVOXA_BUILD_BENCH=OFF
echo "== fuzzing for ${fuzz_seconds}s each:" $fuzzers
for name in $fuzzers; do
  f=build-fuzz/fuzz/$name
  mkdir -p build-fuzz/corpus/"$name"
  # New inputs go to the build tree's corpus; the committed seeds are read only.
  "$f" -max_total_time="$fuzz_seconds" -print_final_stats=1 build-fuzz/corpus/"$name" fuzz/corpus/"$name" \
    2>build-fuzz/"$name".log || { tail -50 build-fuzz/"$name".log; status=1; }
  grep -E 'stat::number_of_executed_units' build-fuzz/"$name".log || true
done

exit $status

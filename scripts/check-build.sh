#!/usr/bin/env bash
# After a build: every program the README names is there, and the test list holds the window's
# and the Device Setting dialog's tests. A configuration that quietly left something out (an
# option only some build folders held once hid the whole window) fails here with its name.
# Usage: check-build.sh BUILD_DIR [--host-only]
#   --host-only  a sanitizer build, which leaves the cross-built tolucap.dll to the plain build
set -euo pipefail
dir=${1:?usage: check-build.sh BUILD_DIR [--host-only]}
missing=()

programs=(app/gui/VOXA2Player app/voxa2cli p2p/p2pserver devicesim/devicesim voxacam/voxacam p2p/p2pkeygen p2p/p2pinitstring)
[ "${2:-}" = --host-only ] || programs+=(capchip/windows-x86/tolucap.dll capchip/windows-x64/tolucap.dll)
for program in "${programs[@]}"; do
  [ -f "$dir/$program" ] || missing+=("program $program")
done

# Test names carry their program's prefix (gtest_discover_tests' TEST_PREFIX).
tests=$(cd "$dir" && ctest -N 2>/dev/null | sed -n 's/^ *Test *#[0-9]*: //p')
for prefix in gui. settings_ui.; do
  grep -q "^$prefix" <<<"$tests" || missing+=("tests ${prefix}*")
done

if [ ${#missing[@]} != 0 ]; then
  for m in "${missing[@]}"; do echo "check-build: $dir: missing $m" >&2; done
  exit 1
fi
echo "check-build: $dir has all ${#programs[@]} programs and $(grep -c . <<<"$tests") tests, the window's and the dialog's among them"

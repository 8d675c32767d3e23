#!/usr/bin/env bash
# Makes the README's screenshot: the demo (scripts/demo.sh) on a virtual desktop with a sound
# server of its own, "Start all" pressed by the window itself, the screen taken once the four
# cameras' pictures move.
# Usage: screenshot.sh [OUTPUT.png]   (default docs/demo.png; SCREENSHOT_SECONDS=N waits N s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$(realpath -m "${1:-docs/demo.png}")
mkdir -p "$(dirname "$out")"
bash scripts/build-demo.sh
export SHOT_OUT=$out SHOT_SECONDS=${SCREENSHOT_SECONDS:-10}
bash scripts/virtual-desktop.sh bash -c '
  DEMO_SKIP_INSTALL=1 DEMO_SKIP_BUILD=1 DEMO_START_ALL=1 bash scripts/demo.sh &
  demo=$!
  sleep "$SHOT_SECONDS"
  # The window on the black root window; -trim cuts the screen around it.
  import -window root -trim +repage "$SHOT_OUT"
  kill -TERM "$demo"
  wait "$demo" || true'
echo "screenshot: $out"

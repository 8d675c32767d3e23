#!/usr/bin/env bash
# Makes the README's screenshot: the demo (scripts/demo.sh) on a virtual X server with a sound
# server of its own (a null sink, as a desktop would have a sound card), "Start all" pressed by the
# window itself, the screen taken once the four cameras' pictures move.
# Usage: screenshot.sh [OUTPUT.png]   (default docs/demo.png; SCREENSHOT_SECONDS=N waits N s)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
out=$(realpath -m "${1:-docs/demo.png}")
mkdir -p "$(dirname "$out")"
VOXA_TARGETS="p2pserver devicesim voxa2cli VOXA2Player" bash scripts/build.sh build -DVOXA_WERROR=ON
export SHOT_OUT=$out SHOT_SECONDS=${SCREENSHOT_SECONDS:-10}
sound=$(mktemp -d)
mkdir -p "$sound/home" "$sound/run"
chmod 700 "$sound/run"
HOME=$sound/home XDG_RUNTIME_DIR=$sound/run XDG_CONFIG_HOME=$sound/home PULSE_STATE_PATH=$sound/home \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
  --load="module-null-sink sink_name=screenshot" \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$sound/native" >"$sound/log" 2>&1 &
pulse=$!
trap 'kill "$pulse" 2>/dev/null || true; wait "$pulse" 2>/dev/null || true; rm -rf "$sound"' EXIT
for _ in $(seq 50); do [ -S "$sound/native" ] && break; sleep 0.1; done
export PULSE_SERVER=unix:$sound/native PULSE_COOKIE=$sound/home/cookie
xvfb-run -a -s "-screen 0 1400x800x24" bash -c '
  DEMO_SKIP_INSTALL=1 DEMO_START_ALL=1 bash scripts/demo.sh &
  demo=$!
  sleep "$SHOT_SECONDS"
  # The window on the black root window; -trim cuts the screen around it.
  import -window root -trim +repage "$SHOT_OUT"
  kill -TERM "$demo"
  wait "$demo" || true'
echo "screenshot: $out"

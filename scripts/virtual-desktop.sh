#!/usr/bin/env bash
# Runs a command the way a desktop would host it, with nothing of the user's: a virtual X server
# (Xvfb, 1400x800) and a sound server of its own with a null sink (as a desktop would have a sound
# card). Both end with the command; its exit status is passed on.
# Usage: virtual-desktop.sh COMMAND [ARGS...]
set -euo pipefail
sound=$(mktemp -d)
mkdir -p "$sound/home" "$sound/run"
chmod 700 "$sound/run"
HOME=$sound/home XDG_RUNTIME_DIR=$sound/run XDG_CONFIG_HOME=$sound/home PULSE_STATE_PATH=$sound/home \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
  --load="module-null-sink sink_name=desktop" \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$sound/native" >"$sound/log" 2>&1 &
pulse=$!
trap 'kill "$pulse" 2>/dev/null || true; wait "$pulse" 2>/dev/null || true; rm -rf "$sound"' EXIT
for _ in $(seq 50); do [ -S "$sound/native" ] && break; sleep 0.1; done
export PULSE_SERVER=unix:$sound/native PULSE_COOKIE=$sound/home/cookie
xvfb-run -a -s "-screen 0 1400x800x24" "$@"

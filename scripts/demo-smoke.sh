#!/usr/bin/env bash
# The README's main job as a user meets it: the demo built the user's way, run on a virtual
# desktop with its own sound server, "Start all" pressed by the window itself; passes when each of
# the four cells of the video area holds a picture that changes between two captures of the
# window taken 2 s apart. Judged from the window's own pixels as the X server shows them.
# On failure it names the cell and keeps the captures in build-demo/smoke/.
# Usage: demo-smoke.sh   (SMOKE_SECONDS=N: how long the cameras get to show, default 90)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# A desktop's window, not the tests' offscreen platform.
unset QT_QPA_PLATFORM

if [ "${1:-}" != --on-display ]; then
  bash scripts/build-demo.sh
  out=$root/${DEMO_BUILD_DIR:-build-demo}/smoke
  rm -rf "$out"
  mkdir -p "$out"
  exec bash scripts/virtual-desktop.sh bash "$0" --on-display "$out"
fi
out=$2

# Window geometry in pixels: the video area of 1071x609 starts 215 pixels from the left and 11
# below the menu bar; the client area below the menu bar is 680 high, the status bar 22.
readonly kAreaLeft=215 kAreaTopBelowMenu=11 kClientHeight=680 kStatusBar=22
readonly kHalfW=535 kHalfH=304 kCellW=533 kCellH=302 kInset=3

DEMO_SKIP_INSTALL=1 DEMO_SKIP_BUILD=1 DEMO_START_ALL=1 bash scripts/demo.sh >"$out/demo.log" 2>&1 &
demo=$!
trap 'kill -TERM "$demo" 2>/dev/null || true; wait "$demo" 2>/dev/null || true' EXIT

window=""
for _ in $(seq 120); do
  window=$(xwininfo -root -tree 2>/dev/null | sed -n 's/^ *\(0x[0-9a-f]*\) "VOXAPlayer(V[^"]*)".*/\1/p' | head -n 1)
  [ -n "$window" ] && break
  kill -0 "$demo" 2>/dev/null || { cat "$out/demo.log" >&2; echo "smoke: the demo ended before its window showed" >&2; exit 1; }
  sleep 0.5
done
[ -n "$window" ] || { echo "smoke: no VOXAPlayer window within 60 s" >&2; exit 1; }

# Prints "ok" or why the cell of `slot` fails, comparing capture `before` with `after`.
cell_verdict() {
  local slot=$1 before=$2 after=$3
  local height top x y crop spread changed
  height=$(identify -format '%h' "$after")
  top=$((height - kStatusBar - kClientHeight + kAreaTopBelowMenu))
  x=$((kAreaLeft + (slot == 2 || slot == 4 ? kHalfW + 3 : 0) + kInset))
  y=$((top + (slot == 3 || slot == 4 ? kHalfH + 3 : 0) + kInset))
  crop=$((kCellW - 2 * kInset))x$((kCellH - 2 * kInset))+$x+$y
  # A picture has detail: the idle picture, a black or a frozen grey cell has (almost) none.
  spread=$(convert "$after" -crop "$crop" +repage -colorspace gray -format '%[fx:int(1000*standard_deviation)]' info:)
  # Pixels that differ by more than 6 % between the two captures: the cameras' overlay of frame
  # number and time (top left) changes with every picture even where the scene stands still.
  changed=$(compare -metric AE -fuzz 6% \( "$before" -crop "$crop" +repage \) \( "$after" -crop "$crop" +repage \) null: 2>&1 || true)
  changed=${changed%% *}
  if [ "$spread" -lt 30 ]; then
    echo "holds no picture (grey spread $spread/1000 in $crop)"
  elif [ "${changed%.*}" -lt 100 ]; then
    echo "picture does not change within 2 s ($changed pixels differ in $crop)"
  else
    echo ok
  fi
}

# Captures every 2 s; a cell passes once its picture changed across two intervals in a row (one
# change alone may be the layout switching while the slots start, leaving a stale picture behind).
declare -A streak=([1]=0 [2]=0 [3]=0 [4]=0) why=()
deadline=$((SECONDS + ${SMOKE_SECONDS:-90}))
import -window "$window" "$out/a.png"
while :; do
  sleep 2
  import -window "$window" "$out/b.png"
  passed=0
  for slot in 1 2 3 4; do
    why[$slot]=$(cell_verdict "$slot" "$out/a.png" "$out/b.png")
    if [ "${why[$slot]}" = ok ]; then streak[$slot]=$((streak[$slot] + 1)); else streak[$slot]=0; fi
    [ "${streak[$slot]}" -ge 2 ] && passed=$((passed + 1))
  done
  if [ $passed = 4 ]; then
    echo "smoke: all four cells show moving pictures (window $(identify -format '%wx%h' "$out/b.png"))"
    exit 0
  fi
  if [ $SECONDS -ge $deadline ]; then
    for slot in 1 2 3 4; do
      [ "${streak[$slot]}" -ge 2 ] && continue
      [ "${why[$slot]}" = ok ] && why[$slot]="picture changed in the last interval only"
      echo "smoke: cell $slot: ${why[$slot]}" >&2
    done
    echo "smoke: the last two captures are kept in $out (a.png, b.png), the demo's output in $out/demo.log" >&2
    exit 1
  fi
  mv "$out/b.png" "$out/a.png"
done

#!/usr/bin/env bash
# The built-in demo: installs what the project needs (as root, or through sudo), builds, starts a
# local rendezvous/relay server and four simulated cameras, writes the four slots into a demo
# settings folder and opens the viewer's window on them: press "Control all" > "Start all".
# Closing the window ends the demo and everything it started.
#
#   DEMO_SKIP_INSTALL=1   do not install packages (they are there already)
#   DEMO_CONSOLE=1        run the console front end voxa2cli on the four slots instead of the window
#                         (Ctrl-C ends it; DEMO_SECONDS=N ends it after N seconds)
#   DEMO_SIZE=WxH         picture size of the cameras (default 640x360, light enough for 2 cores)
#   DEMO_FPS=N            frames per second of the cameras (default 25)
#   DEMO_START_ALL=1      the window presses "Start all" itself once it is up
#   DEMO_SKIP_BUILD=1     do not build (scripts/build-demo.sh did already)
#   DEMO_BUILD_DIR=DIR    build folder (default build-demo)
#
# Nothing is written to the user's own settings: everything lives in a temporary folder that is
# removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

[ "${DEMO_SKIP_INSTALL:-0}" = 1 ] || bash scripts/install-deps.sh

front_end=VOXA2Player
[ "${DEMO_CONSOLE:-0}" = 1 ] && front_end=voxa2cli
if [ "$front_end" = VOXA2Player ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display to open the window on; run it on a desktop, or with DEMO_CONSOLE=1" >&2
  exit 1
fi

[ "${DEMO_SKIP_BUILD:-0}" = 1 ] || bash scripts/build-demo.sh
bin=${DEMO_BUILD_DIR:-build-demo}
init=$(sed -n 's/^VOXA_P2P_INIT_STRING:STRING=//p' "$bin/CMakeCache.txt")
listen=${DEMO_SERVER:-127.0.0.1:32108}  # where the default initialisation string points
size=${DEMO_SIZE:-640x360}
fps=${DEMO_FPS:-25}

run=$(mktemp -d)
pids=()
cleanup() {
  # The viewer first, so its sessions end before the cameras and the server go.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
umask 077

devices=()
: >"$run/secrets"
for n in 1 2 3 4; do
  did="VOXA-DEMO-000$n"
  echo "$did $(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')" >>"$run/secrets"
  od -An -tx1 -N8 /dev/urandom | tr -d ' \n' >"$run/code$n"
  echo >>"$run/code$n"
  devices+=(--device "did=$did,secret-file=$run/secrets,code-file=$run/code$n,size=$size,fps=$fps")
done

# The server's demo key pair lives in the build tree (made by the build when no deployment key is
# configured); the viewer was built with its public half.
key="$bin/p2p/server_key/p2pserver.key"
if [ ! -f "$key" ]; then
  echo "demo: $key is missing (the build was configured with its own VOXA_P2P_SERVER_PUBLIC_KEY)" >&2
  exit 1
fi
"$bin/p2p/p2pserver" --secrets "$run/secrets" --key "$key" --listen "$listen" >"$run/server.log" 2>&1 &
pids+=($!)
sleep 0.5
"$bin/devicesim/devicesim" --init-string "$init" "${devices[@]}" >"$run/devicesim.log" 2>&1 &
pids+=($!)

for n in 1 2 3 4; do
  "$bin/app/voxa2cli" config --settings "$run/settings" --slot "$n" --did "VOXA-DEMO-000$n" \
    --minutes 5 --folder "$run/recordings" <"$run/code$n" >/dev/null
done

if [ "$front_end" = voxa2cli ]; then
  echo "demo: four cameras on $listen; viewer output follows (Ctrl-C ends it)"
  "$bin/app/voxa2cli" --settings "$run/settings" --slots 1,2,3,4 --seconds "${DEMO_SECONDS:-0}"
  exit 0
fi

echo "demo: four cameras on $listen; in the window press \"Control all\" > \"Start all\"; close it to end"
player_args=(--settings "$run/settings")
[ "${DEMO_START_ALL:-0}" = 1 ] && player_args+=(--start-all)
# In the background so a signal ends the demo at once; the window's own close ends it too.
"$bin/app/gui/VOXA2Player" "${player_args[@]}" &
player=$!
pids+=("$player")
wait "$player"

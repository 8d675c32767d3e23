#!/usr/bin/env bash
# The built-in demo: builds the viewer, starts a local rendezvous/relay server and four simulated
# cameras, writes the four slots into a demo settings folder and runs the viewer on all of them.
# Ctrl-C ends it; DEMO_SECONDS=N ends it after N seconds. Nothing is written to the user's own
# settings: everything lives in a temporary folder that is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

VOXA_TARGETS="p2pserver devicesim voxa2cli" bash scripts/build.sh build -DVOXA_WERROR=ON
bin=build
init=$(sed -n 's/^VOXA_P2P_INIT_STRING:STRING=//p' "$bin/CMakeCache.txt")
listen=${DEMO_SERVER:-127.0.0.1:32108}  # where the default initialisation string points
size=${DEMO_SIZE:-640x360}

run=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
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
  devices+=(--device "did=$did,secret-file=$run/secrets,code-file=$run/code$n,size=$size,fps=25")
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
    --minutes 5 --folder "$run/recordings" <"$run/code$n"
done
echo "demo: four cameras on $listen; viewer output follows (Ctrl-C ends it)"
"$bin/app/voxa2cli" --settings "$run/settings" --slots 1,2,3,4 --seconds "${DEMO_SECONDS:-0}"

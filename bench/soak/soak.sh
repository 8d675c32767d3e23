#!/usr/bin/env bash
# Soak benchmark: four simulated cameras streaming to the console viewer voxa2cli, which records
# every slot with 1-minute rotation, for N minutes under a schedule of faults. Prints the viewer's
# resident memory, open files and threads every 30 s and, at the end, every recording's check
# (ffprobe, and ffmpeg decoding it to the end), recorded seconds per slot against the wall time
# with the gaps, and comebacks against faults. A benchmark, not a test: it prints figures.
#
#   bash bench/soak/soak.sh [MINUTES]        (default 60; run as root: slot 4's folder is a tmpfs)
#
#   SOAK_BUILD=DIR     build folder with p2pserver, p2pinitstring, devicesim, voxa2cli (default build)
#   SOAK_SIZE=WxH      picture size of the cameras (default 320x240)
#   SOAK_FPS=N         frames per second of the cameras (default 15)
#   SOAK_KEEP=1        keep the run folder (recordings and logs) instead of removing it
#
# The cameras: 1 direct, closes each session after 5 minutes; 2 relay-only, drops off the network
# 7 minutes into each session; 3 direct, its process killed (SIGKILL) and restarted 15 s later;
# 4 direct. The server is restarted, and slot 4's folder is full for a minute, twice in an hour.
# Shorter runs scale the schedule with their length. Only camera 2 is relay-only: the viewer stops
# a slot relayed for 600 s on end ("Relay mode can only run 600 seconds."), which camera 2's
# sessions never reach.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

# Prints the figures of the run in $run (also of a kept one: soak.sh --analyse DIR).
analyse() {
  local run=$1 began wall
  read -r began wall <"$run/times"
  echo
  echo "== faults"
  for n in 1 2; do
    for what in close-after silent; do
      c=$(grep -c "fault applied: $what" "$run/cam$n.log" || true)
      [ "$c" -gt 0 ] && echo "camera $n: $c × $what"
    done
  done
  echo "camera 2: $(grep -c "silent)" "$run/cam2.log" || true) silenced sessions ended by the time-out"
  cat "$run/faults"

  echo
  echo "== comebacks (each \"Running\" after the first) and losses per slot"
  for n in 1 2 3 4; do
    running=$(grep -cE "^slot$n status: Running\.\.\.\((P2P|RLY)" "$run/viewer.log" || true)
    lost=$(grep -cE "^slot$n status: (No video signal|Failed)" "$run/viewer.log" || true)
    echo "slot $n: $((running > 0 ? running - 1 : 0)) comebacks, $running connections, $lost loss or failure texts"
  done
  grep -hoE "slot[1-4] status: [^0-9(]*" "$run/viewer.log" | sort | uniq -c | sort -rn | head -20
  grep "^message:" "$run/viewer.log" | sort | uniq -c

  echo
  echo "== memory, files and threads"
  awk 'NR==1 {r0=$4; f0=$7; t0=$9} $1 >= 300 && !b {b=1; r5=$4; f5=$7; t5=$9}
       {r=$4; f=$7; t=$9; if ($4 > rmax) rmax=$4}
       END {printf "first %d KiB / %d files / %d threads; at 5 min %d / %d / %d; last %d / %d / %d; highest %d KiB\n",
            r0, f0, t0, r5, f5, t5, r, f, t, rmax}' "$run/samples"

  echo
  echo "== recordings"
  bad=0
  for n in 1 2 3 4; do
    dir="$run/rec$n"
    files=$(find "$dir" -name '*.mp4' | sort)
    count=0 seconds=0 gaps=""
    prev_end=""
    for f in $files; do
      count=$((count + 1))
      d=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$f" 2>/dev/null || echo 0)
      [ "$d" = "N/A" ] && d=0
      errors=$(ffmpeg -v error -i "$f" -enc_time_base -1 -f null - 2>&1 | head -3)
      if [ -n "$errors" ] || [ "$(echo "$d <= 0" | bc -l)" = 1 ]; then
        bad=$((bad + 1))
        echo "slot $n: $(basename "$f"): duration $d s; ${errors:-no pictures}"
      elif [ "$(echo "$d < 5" | bc -l)" = 1 ]; then
        echo "slot $n: $(basename "$f"): short, $d s (plays)"
      fi
      seconds=$(echo "$seconds + $d" | bc -l)
      end=$(stat -c %Y "$f")
      start=$(echo "$end - $d" | bc -l)
      if [ -n "$prev_end" ]; then
        gap=$(echo "$start - $prev_end" | bc -l)
        if [ "$(echo "$gap > 5" | bc -l)" = 1 ]; then gaps+=" $(printf '%.0f' "$(echo "$prev_end - $began" | bc -l)")s+$(printf '%.0f' "$gap")"; fi
      fi
      prev_end=$end
    done
    printf 'slot %d: %d files, %.0f s recorded of %d s wall (%.1f %%); gaps over 5 s (start+length):%s\n' \
      "$n" "$count" "$seconds" "$wall" "$(echo "100 * $seconds / $wall" | bc -l)" "${gaps:- none}"
  done
  echo "recordings with errors or no pictures: $bad"
}

if [ "${1:-}" = --analyse ]; then
  analyse "$2"
  exit 0
fi
minutes=${1:-60}
bin=${SOAK_BUILD:-$root/build}
size=${SOAK_SIZE:-320x240}
fps=${SOAK_FPS:-15}
for tool in p2p/p2pserver p2p/p2pinitstring devicesim/devicesim app/voxa2cli; do
  [ -x "$bin/$tool" ] || { echo "soak: $bin/$tool is missing (cmake --build $bin --target $(basename $tool))" >&2; exit 1; }
done
for tool in ffprobe ffmpeg mount fallocate; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is needed" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "soak: run as root (slot 4's folder is a size-limited tmpfs)" >&2; exit 1; }
key="$bin/p2p/server_key/p2pserver.key"
[ -f "$key" ] || { echo "soak: $key is missing" >&2; exit 1; }

run=$(mktemp -d /tmp/voxa_soak.XXXXXX)
tmpfs_dir="$run/rec4"
declare -A pid=()
cleanup() {
  for name in viewer cam1 cam2 cam3 cam4 server; do
    [ -n "${pid[$name]:-}" ] && kill "${pid[$name]}" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if mountpoint -q "$tmpfs_dir"; then umount "$tmpfs_dir"; fi
  [ "${SOAK_KEEP:-0}" = 1 ] && echo "soak: run folder kept: $run" || rm -rf "$run"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
init=$("$bin/p2p/p2pinitstring" "127.0.0.1:$port")
total=$((minutes * 60))
scaled() { echo $(($1 * total / 3600)); }  # a time of the hour's schedule, scaled to this run
atleast() { [ "$1" -gt "$2" ] && echo "$1" || echo "$2"; }
close_after=$(atleast "$(scaled 300)" 60)
silent_after=$(atleast "$(scaled 420)" 60)

: >"$run/secrets"
for n in 1 2 3 4; do
  echo "VOXA-SOAK-000$n $(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')" >>"$run/secrets"
  od -An -tx1 -N8 /dev/urandom | tr -d ' \n' >"$run/code$n"
  echo >>"$run/code$n"
done
camera_args() {
  local n=$1 extra=$2
  echo "did=VOXA-SOAK-000$n,secret-file=$run/secrets,code-file=$run/code$n,size=$size,fps=$fps,keyint=$((2 * fps))$extra"
}
cam_extra=([1]=",close-after=$close_after" [2]=",relay-only,silent-after=$silent_after" [3]="" [4]="")

start_server() {
  "$bin/p2p/p2pserver" --secrets "$run/secrets" --key "$key" --listen "127.0.0.1:$port" >>"$run/server.log" 2>&1 &
  pid[server]=$!
}
start_camera() {
  "$bin/devicesim/devicesim" --init-string "$init" --device "$(camera_args "$1" "${cam_extra[$1]}")" \
    >>"$run/cam$1.log" 2>&1 &
  pid[cam$1]=$!
}

mkdir -p "$run/rec1" "$run/rec2" "$run/rec3" "$tmpfs_dir" "$run/rec4.saved"
mount -t tmpfs -o size=512m,mode=0700 tmpfs "$tmpfs_dir"
start_server
sleep 0.5
for n in 1 2 3 4; do start_camera "$n"; done
for n in 1 2 3 4; do
  "$bin/app/voxa2cli" config --settings "$run/settings" --slot "$n" --did "VOXA-SOAK-000$n" --minutes 1 \
    --folder "$run/rec$n" <"$run/code$n" >/dev/null
done
sleep 1
"$bin/app/voxa2cli" --settings "$run/settings" --init "$init" --slots 1,2,3,4 --record 1,2,3,4 --seconds 0 \
  >"$run/viewer.log" 2>&1 &
pid[viewer]=$!
began=$(date +%s)
echo "soak: $minutes min, cameras $size at $fps fps, close-after=${close_after}s (cam 1), silent-after=${silent_after}s (cam 2), run folder $run"

# The schedule: "second action" lines, sorted.
schedule=()
for at in 600 1800 3000; do schedule+=("$(scaled $at) kill-camera-3"); done
for at in 1500 3300; do schedule+=("$(scaled $at) restart-server"); done
for at in 900 2700; do schedule+=("$(scaled $at) fill-disk-4"); done
mapfile -t schedule < <(printf '%s\n' "${schedule[@]}" | sort -n)
printf '%s\n' "${schedule[@]}" >"$run/schedule"

: >"$run/faults"
note_fault() { echo "$(($(date +%s) - began)) $1" >>"$run/faults"; echo "soak: $(($(date +%s) - began))s: $1"; }
pending=()  # "second action" follow-ups (restart a camera, free the disk)

sample() {
  local t=$(($(date +%s) - began)) p=${pid[viewer]}
  [ -d "/proc/$p" ] || { echo "soak: the viewer is gone at ${t}s" | tee -a "$run/samples"; return 1; }
  local rss fds threads
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$p/status")
  threads=$(awk '/^Threads/ {print $2}' "/proc/$p/status")
  fds=$(ls "/proc/$p/fd" | wc -l)
  printf '%6d s  rss %7d KiB  files %4d  threads %3d\n' "$t" "$rss" "$fds" "$threads" | tee -a "$run/samples"
}

act() {
  case $1 in
    kill-camera-3)
      kill -KILL "${pid[cam3]}" 2>/dev/null || true
      wait "${pid[cam3]}" 2>/dev/null || true
      note_fault "camera 3 killed"
      pending+=("$(($(date +%s) - began + 15)) start-camera-3")
      ;;
    start-camera-3) start_camera 3 ;;
    restart-server)
      kill "${pid[server]}" 2>/dev/null || true
      wait "${pid[server]}" 2>/dev/null || true
      start_server
      note_fault "server restarted"
      ;;
    fill-disk-4)
      local free
      free=$(df -B1 --output=avail "$tmpfs_dir" | tail -1)
      fallocate -l "$free" "$tmpfs_dir/filler" 2>/dev/null || dd if=/dev/zero of="$tmpfs_dir/filler" bs=1M 2>/dev/null || true
      note_fault "slot 4's folder full"
      pending+=("$(($(date +%s) - began + 60)) free-disk-4")
      ;;
    free-disk-4)
      rm -f "$tmpfs_dir/filler"
      echo "soak: $(($(date +%s) - began))s: slot 4's folder has room again"
      ;;
  esac
}

next_sample=0
while :; do
  now=$(($(date +%s) - began))
  [ "$now" -ge "$total" ] && break
  if [ "$now" -ge "$next_sample" ]; then
    sample || break
    next_sample=$((next_sample + 30))
  fi
  while [ ${#schedule[@]} -gt 0 ] && [ "${schedule[0]%% *}" -le "$now" ]; do
    act "${schedule[0]#* }"
    schedule=("${schedule[@]:1}")
  done
  keep=()
  for p in "${pending[@]}"; do
    if [ "${p%% *}" -le "$now" ]; then act "${p#* }"; else keep+=("$p"); fi
  done
  pending=("${keep[@]}")
  sleep 1
done
for p in "${pending[@]}"; do act "${p#* }"; done
sample || true
wall=$(($(date +%s) - began))
kill -INT "${pid[viewer]}" 2>/dev/null || true
wait "${pid[viewer]}" 2>/dev/null || true
unset 'pid[viewer]'

echo "$began $wall" >"$run/times"
# Slot 4's files leave the tmpfs, so that a kept run folder holds all four slots.
cp -p "$tmpfs_dir"/*.mp4 "$run/rec4.saved/" 2>/dev/null || true
umount "$tmpfs_dir"
rmdir "$tmpfs_dir" && mv "$run/rec4.saved" "$run/rec4"
analyse "$run"

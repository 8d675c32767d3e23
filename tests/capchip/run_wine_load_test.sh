#!/usr/bin/env bash
# Runs tolucap_load_test.exe under Wine, headless, in a Wine prefix of its own; the prefix, the
# Wine server that served it and everything else Wine wrote are gone when the script ends.
# Usage: run_wine_load_test.sh WINE64 WINESERVER EXE DLL
set -euo pipefail
wine=$1 wineserver=$2 exe=$3 dll=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/tolucap-wine.XXXXXX")

# Wine keeps its server socket under TMPDIR and the user's folders under HOME: both go into the
# work folder too. Without a display no window Wine creates can wait for a user.
export WINEPREFIX=$work/prefix TMPDIR=$work/tmp HOME=$work/home WINESERVER=$wineserver
# No .NET or browser engine installs, no desktop menu entries.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$TMPDIR" "$HOME" "$work/out"

cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true  # the server and every Wine process of the prefix
  "$wineserver" -w >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

windows_path() {
  local path
  path=$(realpath "$1")
  echo "Z:${path//\//\\}"
}

status=0
timeout -k 5 150 "$wine" "$exe" "$(windows_path "$dll")" "$(windows_path "$work/out")" || status=$?
echo "exit status $status after ${SECONDS} s (a fresh Wine prefix included)"
exit $status

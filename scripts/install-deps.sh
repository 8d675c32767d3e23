#!/usr/bin/env bash
# Installs every Debian package the project builds, runs or tests with: as root, or through sudo
# where it exists.
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: needs root: run it as root, or install sudo" >&2; exit 1; }
  exec sudo bash "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
packages=$(grep -hv '^\s*#' "$here/packages.txt" | tr '\n' ' ')
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $packages >/dev/null
echo "installed: $packages"

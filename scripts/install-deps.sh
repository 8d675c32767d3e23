#!/usr/bin/env bash
# Installs every Debian package the project builds, runs or tests with (run as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$(grep -hv '^\s*#' "$here/packages.txt" | tr '\n' ' ')
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq --no-install-recommends $packages >/dev/null
echo "installed: $packages"

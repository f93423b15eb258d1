#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need, when any is missing.
# With --fuzz, also clang and its fuzzer runtime for the fuzz preset; with --run, also what
# run.sh needs to show the control panel on a machine without a display (a virtual X server and
# a VNC server that listens on this machine only).
# Runs apt-get update once before installing; does nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  libsqlite3-dev
  qt6-base-dev qt6-qpa-plugins libgl-dev fonts-dejavu-core fonts-liberation2
)
case "${1:-}" in
  --fuzz) packages+=(clang libclang-rt-dev) ;;
  --run) packages+=(xvfb x11vnc) ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -y
"${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"

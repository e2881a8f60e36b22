#!/usr/bin/env bash
# Installs the Debian packages the suite needs when any is missing (as root
# through apt-get; otherwise prints the apt-get line to run), then builds.
#   scripts/setup.sh [build-dir] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

# libopenblas-pthread-dev: the static OpenBLAS archive that the programs calling
# BLAS link (a copy of it, made in the build folder).
# mawk: the Quenrik benchmark (bench/) times one mawk pass next to Quenrik.
packages=(g++ cmake ninja-build libopenblas-dev libopenblas-pthread-dev libgfortran5 liblapack-dev libgtest-dev mawk)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" = 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  else
    echo "Missing packages; run as root:"
    echo "  apt-get update && apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

build=${1:-build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$jobs"

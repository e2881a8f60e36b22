#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: a
# Release build, then a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release
(cd build && ctest --output-on-failure -j "$jobs")

bash scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSDIST_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j "$jobs")

bash examples/run_all.sh "$PWD/build"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: a
# Release build, then a Debug build with AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# The tests are switched on explicitly: the example command configures the
# same folder with them off. A run that finds no test is a failure.
bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DSDIST_TESTS=ON -DSDIST_VARIANTS=ON -DSDIST_SANITIZE=OFF
(cd build && ctest --no-tests=error --output-on-failure -j "$jobs")

# The sanitizer build leaves out the second and third forms of the genomic
# part (threaded, release 1.105), which the Release build tests: they would
# compile most of the genomic part twice more at sanitizer speed.
bash scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DSDIST_TESTS=ON -DSDIST_VARIANTS=OFF -DSDIST_SANITIZE=ON
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --no-tests=error --output-on-failure -j "$jobs")

bash examples/run_all.sh "$PWD/build"

# The install: the six programs in a scratch prefix's bin/, each example run
# again with the programs from there.
bash scripts/check-install.sh build

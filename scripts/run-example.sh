#!/usr/bin/env bash
# Installs what is missing, builds, and runs the suite's example in a
# scratch folder (examples/run_all.sh runs each program's example).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build -DCMAKE_BUILD_TYPE=Release -DSDIST_TESTS=OFF -DSDIST_SANITIZE=OFF
bash examples/run_all.sh "$PWD/build"

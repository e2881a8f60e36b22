#!/usr/bin/env bash
# Runs every program's example (examples/<program>/run.sh) in a scratch
# folder, with the programs of the given build folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
build=$(cd "$build" && pwd)
ran=0
for script in "$here"/*/run.sh; do
  [ -e "$script" ] || continue
  name=$(basename "$(dirname "$script")")
  work=$(mktemp -d)
  echo "=== example: $name (in $work)"
  cp -r "$(dirname "$script")"/. "$work"/
  (cd "$work" && BUILD="$build" bash ./run.sh)
  ran=$((ran + 1))
done
echo "examples run: $ran"

#!/usr/bin/env bash
# Runs every program's example (examples/<program>/run.sh) in a scratch
# folder, with the programs of the given build folder; the whole pipeline
# (raw files through Quenrik, Sardovel and Morlaineb) runs last.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
build=$(cd "$build" && pwd)
ran=0
scripts=()
for script in "$here"/*/run.sh; do
  [ -e "$script" ] || continue
  [ "$script" = "$here/pipeline/run.sh" ] || scripts+=("$script")
done
[ -e "$here/pipeline/run.sh" ] && scripts+=("$here/pipeline/run.sh")
for script in "${scripts[@]}"; do
  name=$(basename "$(dirname "$script")")
  work=$(mktemp -d)
  echo "=== example: $name (in $work)"
  cp -r "$(dirname "$script")"/. "$work"/
  (cd "$work" && BUILD="$build" bash ./run.sh)
  ran=$((ran + 1))
done
echo "examples run: $ran"

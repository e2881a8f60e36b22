#!/usr/bin/env bash
# Runs every program's example (examples/<program>/run.sh) in a scratch
# folder, with the programs of the given folder: a build folder (each
# program in its own subfolder, build/Quenrik/Quenrik) or a folder that
# holds the programs themselves (the bin folder of an install); with
# --path, with the programs on the PATH, as a copied example's run.sh
# finds them when neither BUILD nor BIN is set. The whole pipeline (raw
# files through Quenrik, Sardovel and Morlaineb) runs last.
#   examples/run_all.sh [build-folder | bin-folder | --path]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
progs=(Quenrik Sardovel Morlaine Morlaineb Calistrom Drensill)
if [ "${1:-}" = --path ]; then
  unset BUILD BIN
  for p in "${progs[@]}"; do
    type -P "$p" >/dev/null || { echo "missing program $p: it is not on the PATH"; exit 1; }
  done
else
  build=${1:-$here/../build}
  build=$(cd "$build" && pwd)
  if [ -x "$build/Quenrik/Quenrik" ]; then
    export BUILD="$build"
    unset BIN
  elif [ -x "$build/Quenrik" ]; then
    export BIN="$build"
    unset BUILD
  else
    echo "no programs in $build (neither $build/Quenrik/Quenrik nor $build/Quenrik)"
    exit 1
  fi
  for p in "${progs[@]}"; do
    f=${BIN:+$BIN/$p}
    f=${f:-$BUILD/$p/$p}
    [ -x "$f" ] || { echo "missing program $f"; exit 1; }
  done
fi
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
  (cd "$work" && bash ./run.sh)
  ran=$((ran + 1))
done
echo "examples run: $ran"

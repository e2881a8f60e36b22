#!/usr/bin/env bash
# Renumbers ten calf records: herd and year joined into a herd-year level,
# sex, age of dam as a covariable and a random sire effect; the calf
# identifier is passed through. Writes quenr.tables, quenr.par and quenr.dat.
set -euo pipefail
# The programs: those in the folder BIN (the bin folder of an install, as in
# BIN=~/.local/bin bash run.sh), else those of the build folder BUILD (as in
# BUILD=~/sDist/build bash run.sh), else those on the PATH.
prog() {
  local f
  if [ -n "${BIN:-}" ]; then
    f=$BIN/$1
  elif [ -n "${BUILD:-}" ]; then
    f=$BUILD/$1/$1
  elif ! f=$(type -P "$1"); then
    echo "run.sh: no program $1 on the PATH; set BIN to the folder of the programs or BUILD to a build folder" >&2
    return 1
  fi
  [ -f "$f" ] && [ -x "$f" ] || { echo "run.sh: no program $f" >&2; return 1; }
  echo "$f"
}
quenrik=$(prog Quenrik)
echo params.txt | "$quenrik"
for f in quenr.tables quenr.par quenr.dat; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
cat quenr.par
cat quenr.dat

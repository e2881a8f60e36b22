#!/usr/bin/env bash
# Renumbers ten calf records: herd and year joined into a herd-year level,
# sex, age of dam as a covariable and a random sire effect; the calf
# identifier is passed through. Writes quenr.tables, quenr.par and quenr.dat.
set -euo pipefail
# The programs: those of the build folder BUILD, or those in the folder BIN
# (the bin folder of an install, as in BIN=~/.local/bin bash run.sh).
prog() { if [ -n "${BIN:-}" ]; then echo "$BIN/$1"; else echo "$BUILD/$1/$1"; fi; }
prog="$(prog Quenrik)"
echo params.txt | "$prog"
for f in quenr.tables quenr.par quenr.dat; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
cat quenr.par
cat quenr.dat

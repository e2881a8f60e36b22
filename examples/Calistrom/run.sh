#!/usr/bin/env bash
# Inbreeding of a small pedigree with years of birth: recursive method with
# year-of-birth groups re-estimated over up to ten rounds, then the mating
# lists of three sires with four dams (Meuwissen and Luo coefficients).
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
calistrom=$(prog Calistrom)
"$calistrom" --pedfile pedigree.txt --yob --niter 10
for f in pedigree.txt.solinb pedigree.txt.inbavgs; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
# A run without --yob writes no group averages: it removes the earlier
# "pedigree.txt.inbavgs" rather than leave it beside its own results.
"$calistrom" --pedfile pedigree.txt --method 3 --sfile sires.txt --dfile dams.txt --allped
[ ! -e pedigree.txt.inbavgs ] || { echo "stale pedigree.txt.inbavgs left"; exit 1; }
for f in pedigree.txt.solinb sires.txt_dams.txt.matings sires.txt_dams.txt.matings.csv; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
cat sires.txt_dams.txt.matings

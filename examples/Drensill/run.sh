#!/usr/bin/env bash
# Filters the small genotype file at a minimum MAF of 0.05: the two answers
# go to the prompts "genofile?" and "minimum MAF?".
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
drensill=$(prog Drensill)
printf 'genotypes.txt\n0.05\n' | "$drensill"
for f in genotypes.txt_freq genotypes.txt_MAF05 genotypes.txt_MAF05_freq; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
echo "Drensill outputs: genotypes.txt_freq genotypes.txt_MAF05 genotypes.txt_MAF05_freq"

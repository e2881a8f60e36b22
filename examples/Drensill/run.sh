#!/usr/bin/env bash
# Filters the small genotype file at a minimum MAF of 0.05: the two answers
# go to the prompts "genofile?" and "minimum MAF?".
set -euo pipefail
# The programs: those of the build folder BUILD, or those in the folder BIN
# (the bin folder of an install, as in BIN=~/.local/bin bash run.sh).
prog() { if [ -n "${BIN:-}" ]; then echo "$BIN/$1"; else echo "$BUILD/$1/$1"; fi; }
printf 'genotypes.txt\n0.05\n' | "$(prog Drensill)"
for f in genotypes.txt_freq genotypes.txt_MAF05 genotypes.txt_MAF05_freq; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
echo "Drensill outputs: genotypes.txt_freq genotypes.txt_MAF05 genotypes.txt_MAF05_freq"

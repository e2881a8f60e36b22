#!/usr/bin/env bash
# Inbreeding of a small pedigree with years of birth: recursive method with
# year-of-birth groups re-estimated over up to ten rounds, then the mating
# lists of three sires with four dams (Meuwissen and Luo coefficients).
set -euo pipefail
prog="$BUILD/Calistrom/Calistrom"
"$prog" --pedfile pedigree.txt --yob --niter 10
"$prog" --pedfile pedigree.txt --method 3 --sfile sires.txt --dfile dams.txt --allped
for f in pedigree.txt.solinb pedigree.txt.inbavgs sires.txt_dams.txt.matings sires.txt_dams.txt.matings.csv; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
cat sires.txt_dams.txt.matings

#!/usr/bin/env bash
# Genomic preprocessing of five genotyped animals of a six-animal pedigree:
# the answer goes to the prompt "name of parameter file?"; the options read
# the genotype file and its cross-reference file, print the options report
# (msg 1), keep matrix files as text, and write the A-inverse and the
# H-inverse of the pedigree ("Ainv.txt", "Hinv.txt").
set -euo pipefail
printf 'sardovel.par\n' | "$BUILD/Sardovel/Sardovel" | tee sardovel.log
grep -q '\* Setup Genomic Done !!! \*' sardovel.log || { echo "setup did not finish"; exit 1; }
[ -s Hinv.txt ] || { echo "no H-inverse written"; exit 1; }

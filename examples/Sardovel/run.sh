#!/usr/bin/env bash
# Genomic preprocessing of five genotyped animals of a six-animal pedigree:
# the answer goes to the prompt "name of parameter file?"; the options read
# the genotype file and its cross-reference file, print the options report
# (msg 1), keep matrix files as text, and write the A-inverse and the
# H-inverse of the pedigree ("Ainv.txt", "Hinv.txt").
set -euo pipefail
# The programs: those of the build folder BUILD, or those in the folder BIN
# (the bin folder of an install, as in BIN=~/.local/bin bash run.sh).
prog() { if [ -n "${BIN:-}" ]; then echo "$BIN/$1"; else echo "$BUILD/$1/$1"; fi; }
printf 'sardovel.par\n' | "$(prog Sardovel)" | tee sardovel.log
grep -q '\* Setup Genomic Done !!! \*' sardovel.log || { echo "setup did not finish"; exit 1; }
[ -s Hinv.txt ] || { echo "no H-inverse written"; exit 1; }

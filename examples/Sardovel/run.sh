#!/usr/bin/env bash
# Genomic preprocessing of five genotyped animals of a six-animal pedigree:
# the answer goes to the prompt "name of parameter file?"; the options read
# the genotype file and its cross-reference file, print the options report
# (msg 1), keep matrix files as text, and write the A-inverse and the
# H-inverse of the pedigree ("Ainv.txt", "Hinv.txt").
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
sardovel=$(prog Sardovel)
printf 'sardovel.par\n' | "$sardovel" | tee sardovel.log
grep -q '\* Setup Genomic Done !!! \*' sardovel.log || { echo "setup did not finish"; exit 1; }
[ -s Hinv.txt ] || { echo "no H-inverse written"; exit 1; }

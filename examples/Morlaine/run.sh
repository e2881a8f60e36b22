#!/usr/bin/env bash
# Start of a Gibbs-sampler run on eight records of a linear trait and a
# trait of three categories (herd fixed, a diagonal random effect): the
# answers go to the parameter-file prompt and the two questions (1000
# rounds, burn-in 100, every 10th stored). The run reads the options,
# sets up the thresholds, loads the data, runs the 1000 rounds and prints
# the posterior means and SDs, and writes the stored samples
# ("gibbs_samples"), the log-likelihoods ("fort.99") and the continuation
# state ("last_solutions", "binary_final_solutions").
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
morlaine=$(prog Morlaine)
printf 'morlaine.par\n1000 100\n10\n' | "$morlaine" | tee morlaine.log
grep -q 'Missing traits found in' morlaine.log || { echo "records not loaded"; exit 1; }
grep -q '\* End program' morlaine.log || { echo "run did not finish"; exit 1; }

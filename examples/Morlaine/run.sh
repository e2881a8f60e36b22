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
# The programs: those of the build folder BUILD, or those in the folder BIN
# (the bin folder of an install, as in BIN=~/.local/bin bash run.sh).
prog() { if [ -n "${BIN:-}" ]; then echo "$BIN/$1"; else echo "$BUILD/$1/$1"; fi; }
printf 'morlaine.par\n1000 100\n10\n' | "$(prog Morlaine)" | tee morlaine.log
grep -q 'Missing traits found in  2  records' morlaine.log || { echo "records not loaded"; exit 1; }
grep -q '\* End program' morlaine.log || { echo "run did not finish"; exit 1; }

#!/usr/bin/env bash
# Start of a Gibbs-sampler run on eight records of a linear trait and a
# trait of three categories (herd fixed, a diagonal random effect): the
# answers go to the parameter-file prompt and the two questions (1000
# rounds, burn-in 100, every 10th stored). The run reads the options,
# sets up the thresholds, loads the data and builds the data part of the
# equations, then ends at the start of the rounds.
set -euo pipefail
printf 'morlaine.par\n1000 100\n10\n' | "$BUILD/Morlaine/Morlaine" | tee morlaine.log
grep -q 'Missing traits found in  2  records' morlaine.log || { echo "records not loaded"; exit 1; }
grep -q '\* End program' morlaine.log || { echo "run did not finish"; exit 1; }

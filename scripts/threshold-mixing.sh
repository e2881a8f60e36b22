#!/usr/bin/env bash
# How the samplers' chains of thresholds and variances mix, on simulated
# categorical data (the figures of docs/samplers.md):
#
#   bash scripts/threshold-mixing.sh BUILD [SIRES [ROUNDS [SEED]]]
#   bash scripts/threshold-mixing.sh --samples FILE [SKIP]
#
# The second form prints the same figures for a run's own "gibbs_samples"
# (FILE), leaving out its first SKIP stored rounds (default a tenth); the
# figures are then per 1,000 stored rounds.
#
# BUILD is a build folder; SIRES (100) sires of 15 progeny each in 5 herds;
# ROUNDS (50000) rounds of each run, every round stored, the first tenth
# left out of the figures. Each record's liability is herd + sire + e, with
# herd effects of SD 0.3, a sire variance of 0.1 and a residual of 1; it is
# coded in two categories (threshold 0), in three (0 and 1.5) and in four
# (0, 0.75 and 1.5). Five runs, one model (herd fixed, sire random with an
# identity matrix, flat priors):
#   Morlaine and Morlaineb on the two categories, Morlaine on the three and
#   on the four, Morlaineb on the three with OPTION residual 1 (residual held
#   at 1, threshold 2 drawn).
# For every sampled value it prints the posterior mean and SD and the
# effective samples per 1,000 rounds by Geyer's initial positive sequence
# (the autocorrelations summed in pairs of lags while a pair's sum is
# positive) and by batch means (45 batches), with the lag-1 autocorrelation.
set -euo pipefail

params() {  # column, categories, further OPTION lines
  local col=$1 cats=$2; shift 2
  printf 'DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n2\nOBSERVATION(S)\n%s\nWEIGHT(S)\n\n' "$col"
  printf 'EFFECTS:\n3 5 cross\n4 %s cross\nRANDOM_RESIDUAL VALUES\n1.0\nRANDOM_GROUP\n2\n' "$sires"
  printf 'RANDOM_TYPE\ndiagonal\nFILE\n\n(CO)VARIANCES\n0.1\nOPTION cat %s\nOPTION seed 1234 5678\n' "$cats"
  for o in "$@"; do echo "OPTION $o"; done
}

ess() {  # samples file, stored rounds to leave out
  awk -v skip="$2" '
    NR == 1 { nv = $2; next }
    NR <= nv + 1 { name[$1] = ($2 == 0 ? "R" : $2 < 0 ? "threshold" : "G") "(" $4 "," $5 ")"; next }
    need == 0 { if (NF == 2) { need = nv; n++; k = 0 }; next }
    { for (i = 1; i <= NF; i++) x[++k, n] = $i; need -= NF }
    END { if (skip < 0) skip = int(n / 10); m = n - skip
      for (v = 1; v <= nv; v++) {
        s = 0; for (t = skip + 1; t <= n; t++) s += x[v, t]; mu = s / m
        c0 = 0; for (t = 1; t <= m; t++) { y[t] = x[v, skip + t] - mu; c0 += y[t] * y[t] }; c0 /= m
        if (c0 == 0) { printf "  %-12s mean %.4f, held\n", name[v], mu; continue }
        tau = -1; r1 = 0
        for (j = 0; 2 * j + 1 < m; j++) { g = 0
          for (l = 2 * j; l <= 2 * j + 1; l++) { c = 0; for (t = 1; t + l <= m; t++) c += y[t] * y[t + l]
            c /= m * c0; g += c; if (l == 1) r1 = c }
          if (g <= 0) break; tau += 2 * g }
        nb = 45; b = int(m / nb); vb = 0
        for (i = 0; i < nb; i++) { bs = 0; for (t = i * b + 1; t <= (i + 1) * b; t++) bs += y[t]; bs /= b; vb += bs * bs }
        vb /= nb - 1
        printf "  %-12s mean %.4f SD %.4f lag-1 %.3f; effective samples a 1,000 rounds %.1f (batch means %.1f)\n",
          name[v], mu, sqrt(c0), r1, 1000 / tau, 1000 * c0 / (b * vb) } }' "$1"
}

run() {  # title, program, column, categories, options
  local title=$1 prog=$2 col=$3 cats=$4; shift 4
  local d="$work/$prog.$cats.$#"
  mkdir -p "$d" && cp "$work/data.txt" "$d/"
  params "$col" "$cats" "$@" > "$d/run.par"
  (cd "$d" && printf 'run.par\n%s 0\n1\n' "$rounds" | "$build/$prog/$prog" > run.log) || { echo "$title: $prog failed"; return 1; }
  echo "$title"
  ess "$d/gibbs_samples" $((rounds / 10))
}

if [ "${1:-}" = --samples ]; then
  ess "$2" "${3:--1}"
  exit
fi
build=$(cd "$1" && pwd)
sires=${2:-100} rounds=${3:-50000} seed=${4:-2027}
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

# One record a line: category of 3, of 2, herd, sire, category of 4.
awk -v seed="$seed" -v sires="$sires" -v progeny=15 -v herds=5 -v sv=0.1 -v t2=1.5 '
  function norm() { if (have) { have = 0; return keep } do { u = rand() } while (u == 0)
    v = rand(); r = sqrt(-2 * log(u)); keep = r * sin(6.283185307179586 * v); have = 1
    return r * cos(6.283185307179586 * v) }
  BEGIN { srand(seed); for (h = 1; h <= herds; h++) he[h] = 0.3 * norm()
    for (s = 1; s <= sires; s++) { se = sqrt(sv) * norm()
      for (k = 1; k <= progeny; k++) { h = 1 + int(rand() * herds); l = he[h] + se + norm()
        c3 = l < 0 ? 1 : l < t2 ? 2 : 3; c2 = l < 0 ? 1 : 2; c4 = l < 0 ? 1 : l < t2 / 2 ? 2 : l < t2 ? 3 : 4
        print c3, c2, h, s, c4 } } }' > "$work/data.txt"


echo "$((sires * 15)) records, $sires sires, $rounds rounds, every round stored, the first $((rounds / 10)) left out"
run "Morlaine, 2 categories" Morlaine 2 2
run "Morlaineb, 2 categories (residual held)" Morlaineb 2 2
run "Morlaine, 3 categories (thresholds 0 and 1 held)" Morlaine 1 3
run "Morlaineb, 3 categories, OPTION residual 1 (threshold 2 drawn)" Morlaineb 1 3 "residual 1"
run "Morlaine, 4 categories (threshold 3 drawn)" Morlaine 5 4

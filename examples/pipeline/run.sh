#!/usr/bin/env bash
# The whole road from raw files to a sampler: Quenrik renumbers the data,
# the pedigree and the genotyped animals of params.txt and writes quenr.par,
# whose OPTION lines (SNP_file, saveHinv and the options copied from
# params.txt) drive Sardovel on the renumbered pedigree "quenradd02.ped" and
# the cross-reference file "genotypes.txt_XrefID"; then Morlaineb samples
# the two traits (weight, linear; disease, two categories) from the same
# quenr.par, single step: the genomic block, which Morlaineb forms again from
# the genotypes (quenr.par holds no OPTION readGimA22i), is added to the
# animal effect's pedigree inverse.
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
quenrik=$(prog Quenrik)
sardovel=$(prog Sardovel)
morlaineb=$(prog Morlaineb)
echo params.txt | "$quenrik" | tee quenrik.log
for f in quenr.par quenr.dat quenradd02.ped genotypes.txt_XrefID; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
cat quenr.par
printf 'quenr.par\n' | "$sardovel" | tee sardovel.log
[ -s Hinv.txt ] || { echo "missing output Hinv.txt"; exit 1; }
echo "Sardovel wrote Hinv.txt: $(wc -l < Hinv.txt) lines"
# 200 rounds, 50 of burn-in, every 5th round stored.
printf 'quenr.par\n200 50\n5\n' | "$morlaineb" > morlaineb.log
grep -E 'MORLAINEB|th trait : residual variance' morlaineb.log
[ -s gibbs_samples ] || { echo "missing output gibbs_samples"; exit 1; }
echo "Morlaineb stored $(grep -c '^ *[0-9]\+ \+[0-9]\+$' gibbs_samples) samples in gibbs_samples"
tail -n 1 morlaineb.log

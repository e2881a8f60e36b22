#!/usr/bin/env bash
# The whole road from raw files to the H-inverse: Quenrik renumbers the
# data, the pedigree and the genotyped animals of params.txt and writes
# quenr.par, whose OPTION lines (SNP_file, saveHinv and the options copied
# from params.txt) drive Sardovel on the renumbered pedigree
# "quenradd02.ped" and the cross-reference file "genotypes.txt_XrefID".
set -euo pipefail
echo params.txt | "$BUILD/Quenrik/Quenrik" | tee quenrik.log
for f in quenr.par quenr.dat quenradd02.ped genotypes.txt_XrefID; do
  [ -s "$f" ] || { echo "missing output $f"; exit 1; }
done
cat quenr.par
printf 'quenr.par\n' | "$BUILD/Sardovel/Sardovel" | tee sardovel.log
[ -s Hinv.txt ] || { echo "missing output Hinv.txt"; exit 1; }
echo "Sardovel wrote Hinv.txt: $(wc -l < Hinv.txt) lines"

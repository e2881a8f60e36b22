#!/usr/bin/env bash
# The lines of docs/files.md, each taken from the page as it stands (the
# fenced block after its "<!-- check: NAME -->" marker), run on the files of
# the examples and on a hand-worked samples file, and what they print
# checked against what the programs print themselves or against values
# computed here another way.
#   tests/files_test.sh build-folder
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root="$here/.."
page="$root/docs/files.md"
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

# The fenced block after the marker of NAME, written to $scratch/NAME.sh.
snippet() {
  awk -v name="$1" '
    $0 ~ "<!-- check: " name " -->" { want = 1; next }
    want && /^[ \t]*```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$page" > "$scratch/$1.sh"
  [ -s "$scratch/$1.sh" ] || bad "no block after <!-- check: $1 --> in docs/files.md"
}
for s in recode tables pedigree xref genotyped solutions means heritability dbar removed; do snippet "$s"; done
run() { (cd "$1" && sh "$scratch/$2.sh"); }

# |a - b| <= tol
near() { awk -v a="$1" -v b="$2" -v t="$3" 'BEGIN { d = a - b; if (d < 0) d = -d; exit !(d <= t) }'; }

for ex in Morlaine pipeline Drensill; do
  cp -r "$root/examples/$ex" "$scratch/$ex"
  (cd "$scratch/$ex" && BUILD="$build" bash ./run.sh > run.out 2>&1) || { bad "example $ex did not run"; tail -n 5 "$scratch/$ex/run.out"; }
done
M=$scratch/Morlaine P=$scratch/pipeline D=$scratch/Drensill

# recode: a 0/1 trait back to 1/2 gives the pipeline's own data file.
awk '{ $5 = $5 - 1; print }' "$P/data.txt" > "$P/data01.txt"
(cd "$P" && sed 's/data\.txt/data01.txt/g' "$scratch/recode.sh" | sh)
cmp -s "$P/data12.txt" "$P/data.txt" || bad "recode: data12.txt differs from the 1/2-coded data.txt"

# tables: the codes of effect 1 (herd) in quenr.dat turned back into the
# levels give column 2 of the raw data, line by line.
run "$P" tables > "$scratch/herds"
awk '{ print $2 }' "$P/data.txt" | cmp -s - "$scratch/herds" ||
  { bad "tables: the decoded herds differ from column 2 of data.txt"; paste "$scratch/herds" <(awk '{ print $2 }' "$P/data.txt") | head; }

# pedigree: with PED_DEPTH 0 every line of pedigree.txt comes back with the
# original identifiers (0 as "unknown"), and no other animal.
run "$P" pedigree | sort > "$scratch/ped.out"
awk '{ print $1, ($2 == "0" ? "unknown" : $2), ($3 == "0" ? "unknown" : $3), $4 }' "$P/pedigree.txt" | sort > "$scratch/ped.want"
cmp -s "$scratch/ped.out" "$scratch/ped.want" || { bad "pedigree: lines differ from pedigree.txt"; diff "$scratch/ped.out" "$scratch/ped.want"; }

# xref: silent on Quenrik's files; two lines swapped in the genotype file
# are named, line by line.
out=$(run "$P" xref)
[ -z "$out" ] || bad "xref: printed on files that agree: $out"
cp -r "$P" "$scratch/swapped"
(cd "$scratch/swapped" && { sed -n 2p genotypes.txt; sed -n 1p genotypes.txt; sed -n '3,$p' genotypes.txt; } > g && mv g genotypes.txt)
out=$(run "$scratch/swapped" xref)
id1=$(awk 'NR == 1 { print $1 }' "$P/genotypes.txt") id2=$(awk 'NR == 2 { print $1 }' "$P/genotypes.txt")
want="line 1: $id1 in the cross-reference file, $id2 in the genotype file
line 2: $id2 in the cross-reference file, $id1 in the genotype file"
[ "$out" = "$want" ] || { bad "xref on swapped lines:"; echo "$out"; echo "expected:"; echo "$want"; }

# genotyped: on a run of the pipeline with the solutions of the animal
# effect, the lines give every genotyped animal's two solutions; found here
# the other way, from the identifiers of the genotype file through the
# pedigree's column 10 to the codes of "final_solutions".
G=$scratch/genotyped
cp -r "$P" "$G"
echo "OPTION solution mean 2" >> "$G/quenr.par"
(cd "$G" && printf 'quenr.par\n200 50\n5\n' | "$build/Morlaineb/Morlaineb" > solutions.log) || bad "genotyped: Morlaineb with OPTION solution did not run"
out=$(run "$G" genotyped) || bad "genotyped: status $? on the files of one run"
awk 'FNR == 1 { f++ }
     f == 1 { code[$10] = $1; next }
     f == 2 { geno[code[$1]] = $1; next }
     FNR > 1 && $2 == 2 && ($3 in geno) { print geno[$3], $1, $4, $5 }' \
  "$G/quenradd02.ped" "$G/genotypes.txt" "$G/final_solutions" | sort > "$scratch/genotyped.want"
[ "$(head -n 1 <<<"$out")" = "identifier trait solution SD" ] || bad "genotyped: no heading line"
tail -n +2 <<<"$out" | sort | cmp -s - "$scratch/genotyped.want" ||
  { bad "genotyped: solutions differ from those found through the genotype file"; echo "$out"; cat "$scratch/genotyped.want"; }
[ "$(wc -l < "$scratch/genotyped.want")" = $((2 * $(wc -l < "$G/genotypes.txt"))) ] ||
  bad "genotyped: not two solutions for each of the $(wc -l < "$G/genotypes.txt") genotyped animals"
# A cross-reference file of another run: two identifiers swapped, or a line
# fewer; each is named, no solution printed, status 1.
cp "$G/genotypes.txt_XrefID" "$scratch/xref.kept"
awk -v a="$id1" -v b="$id2" 'NR == 1 { $2 = b } NR == 2 { $2 = a } { print }' "$scratch/xref.kept" > "$G/genotypes.txt_XrefID"
code1=$(awk 'NR == 1 { print $1 }' "$scratch/xref.kept")
out=$(run "$G" genotyped); st=$?
[ "$st" = 1 ] && [ "$out" = "line 1 of genotypes.txt_XrefID: code $code1 is $id1 in the pedigree file, $id2 here: not the same Quenrik run" ] ||
  { bad "genotyped on a swapped cross-reference file (status $st):"; echo "$out"; }
sed '$d' "$scratch/xref.kept" > "$G/genotypes.txt_XrefID"
n=$(wc -l < "$G/genotypes.txt")
out=$(run "$G" genotyped); st=$?
[ "$st" = 1 ] && [ "$out" = "$((n - 1)) lines in the cross-reference file, $n genotype lines in the pedigree file: not the same Quenrik run" ] ||
  { bad "genotyped on a short cross-reference file (status $st):"; echo "$out"; }

# solutions: the pipeline's data with groups of unknown parents by year of
# birth (before 2012, and from 2012), without genotypes, and Morlaineb's
# solutions of the animal effect. Found here the other way: the groups from
# Quenrik's own table (equation and group), the animals from the data file
# and "quenr.dat" (record by record, the identifier of the raw data and the
# code of the animal column), each solution checked against its level.
U=$scratch/groups
cp -r "$root/examples/pipeline" "$U"
awk '/^SNP_FILE$/ { getline; next }
     /^OPTION (no_quality_control|tunedG|saveHinv)/ { next }
     { print }
     /^PED_DEPTH$/ { getline; print; print "GEN_INT"; print "1 4 10"; print "UPG_TYPE"; print "yob"; print "2012" }' \
  "$root/examples/pipeline/params.txt" > "$U/params.txt"
(cd "$U" && echo params.txt | "$build/Quenrik/Quenrik" > quenrik.log && echo "OPTION solution mean 2" >> quenr.par &&
  printf 'quenr.par\n200 50\n5\n' | "$build/Morlaineb/Morlaineb" > solutions.log) || bad "solutions: Quenrik or Morlaineb did not run with groups"
out=$(run "$U" solutions)
[ "$(head -n 1 <<<"$out")" = "identifier trait solution SD" ] || bad "solutions: no heading line"
# One line for each solution of effect 2, in its order, with its trait,
# solution and SD.
awk 'FNR > 1 && $2 == 2 { print $1, $4, $5 }' "$U/final_solutions" > "$scratch/sol.want"
tail -n +2 <<<"$out" | awk '{ print $2, $3, $4 }' | cmp -s - "$scratch/sol.want" ||
  { bad "solutions: not one line for each solution of effect 2"; echo "$out"; }
# The groups: Quenrik's table gives the equation (level) of each group.
awk '/Unknown parent group allocation/ { on = 1; next } on && /^Equation/ { next }
     on && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ && $3 ~ /^[0-9]+$/ { print $1, $2; next } on { on = 0 }' "$U/quenrik.log" > "$scratch/grouptable"
[ "$(wc -l < "$scratch/grouptable")" = 2 ] || { bad "solutions: Quenrik's table does not list 2 groups"; cat "$U/quenrik.log"; }
paste -d ' ' <(awk 'FNR > 1 && $2 == 2 { print $3 }' "$U/final_solutions") <(tail -n +2 <<<"$out" | awk '{ print $1 }') > "$scratch/labels"
while read -r eq g; do
  [ "$(awk -v l="$eq" '$1 == l { print $2 }' "$scratch/labels" | sort -u)" = "group_$g" ] ||
    bad "solutions: level $eq, group $g of Quenrik's table, is not labelled group_$g"
done < "$scratch/grouptable"
[ "$(awk '$2 ~ /^group_/' "$scratch/labels" | wc -l)" = $((2 * 2)) ] || bad "solutions: not two traits of two groups labelled"
# The animals: every animal of pedigree.txt once a trait, and the solution
# of a record's animal (its code in the animal column of quenr.dat, column
# 4 in "quenr.par") under the identifier of that record in data.txt.
tail -n +2 <<<"$out" | awk '$1 !~ /^group_/ && $2 == 1 { print $1 }' | sort > "$scratch/ids.out"
awk '{ for (k = 1; k <= 3; k++) if ($k != "0") print $k }' "$U/pedigree.txt" | sort -u > "$scratch/ids.want"
cmp -s "$scratch/ids.out" "$scratch/ids.want" || { bad "solutions: the identifiers are not the animals of pedigree.txt"; diff "$scratch/ids.out" "$scratch/ids.want"; }
grep -q '^  4  4 ' "$U/quenr.par" || bad "solutions: the animal effect of quenr.par is not in column 4"
paste -d ' ' <(awk '{ print $1 }' "$U/data.txt") <(awk '{ print $4 }' "$U/quenr.dat") | sort -u > "$scratch/records"
n_rec=0
while read -r id code; do
  want=$(awk -v c="$code" 'FNR > 1 && $2 == 2 && $3 == c { print $1, $4, $5 }' "$U/final_solutions")
  got=$(tail -n +2 <<<"$out" | awk -v i="$id" '$1 == i { print $2, $3, $4 }')
  [ -n "$want" ] && [ "$got" = "$want" ] || bad "solutions: animal $id (code $code): \"$got\", final_solutions \"$want\""
  n_rec=$((n_rec + 1))
done < "$scratch/records"
[ "$n_rec" -ge 8 ] || bad "solutions: only $n_rec animals with records checked"

# means: against the sampler's "ave G", "SD G", "ave R", "SD R" of the same
# run. Each sample is rounded to 4 significant digits, so the mean of the
# samples lies within 5e-4 of the mean of |x|, at most sqrt(mean^2 + SD^2),
# of the mean the sampler summed in double precision; both means are then
# printed to 4 digits.
printed() {  # the matrix printed under TITLE in LOG: "row col value" lines
  awk -v title="$2" '$0 == " " title { on = 1; r = 0; next }
    on && /^ [A-Za-z*]/ { on = 0 }
    on { r++; for (c = 1; c <= NF; c++) print r, c, $c }' "$1"
}
for case in "$M morlaine.log 2" "$P morlaineb.log 2"; do
  set -- $case
  dir=$1 log=$dir/$2 e=$3
  run "$dir" means > "$scratch/means.out"
  n_checked=0
  while read -r name _ mean _ sd; do
    case $name in
      R*) which=R ;;
      G$e-$e*) which=G ;;
      *) continue ;;
    esac
    rc=${name#*(}; rc=${rc%)}; r=${rc%,*}; c=${rc#*,}
    ave=$(printed "$log" "ave $which" | awk -v r="$r" -v c="$c" '$1 == r && $2 == c { print $3 }')
    sdp=$(printed "$log" "SD $which" | awk -v r="$r" -v c="$c" '$1 == r && $2 == c { print $3 }')
    tol=$(awk -v a="$mean" -v b="$ave" -v s="$sdp" 'BEGIN { if (a < 0) a = -a; if (b < 0) b = -b
      print 5e-4 * (sqrt(b * b + s * s) + a + b) + 1e-12 }')
    near "$mean" "$ave" "$tol" || bad "means ($2): $name mean $mean, the sampler's $ave (tolerance $tol)"
    n_checked=$((n_checked + 1))
  done < "$scratch/means.out"
  nv=$(awk 'NR == 1 { print $2 }' "$dir/gibbs_samples")
  [ "$n_checked" = "$nv" ] || bad "means ($2): $n_checked values checked, gibbs_samples has $nv"
done

# heritability, means: a hand-worked samples file of three rounds; its 7
# values (G and R of two traits, one threshold) end each sample with an
# empty line.
H=$scratch/hand
mkdir -p "$H"
cat > "$H/gibbs_samples" <<'EOF'
      -1       7       4
    1    2    2    1    1
    2    2    2    1    2
    3    2    2    2    2
    4    0    0    1    1
    5    0    0    1    2
    6    0    0    2    2
    7   -1   -1   -1   -1
     110       7
   1.000      0.5000       1.000       3.000       0.000       1.000      0.5000    

     120       7
   2.000      -1.000       4.000       2.000      0.1000       4.000      0.6000    

     130       7
   3.000       0.000       1.000       1.000       0.000       3.000      0.7000    

EOF
# By hand: h2 of trait 1 is 1/4, 2/4, 3/4 (mean 0.5, SD 0.25); of trait 2
# 1/2, 4/8, 1/4 (mean 5/12, SD sqrt(1/48)); the genetic correlation 0.5,
# -1/sqrt(8), 0 (mean 0.0488, SD 0.4289).
want="heritability of trait 1: 0.5000 SD 0.2500
heritability of trait 2: 0.4167 SD 0.1443
genetic correlation of traits 1 and 2: 0.0488 SD 0.4289
3 samples"
out=$(run "$H" heritability)
[ "$out" = "$want" ] || { bad "heritability on the hand-worked file:"; echo "$out"; echo "expected:"; echo "$want"; }
want="G2-2(1,1) mean 2 SD 1
G2-2(1,2) mean -0.1667 SD 0.7638
G2-2(2,2) mean 2 SD 1.732
R(1,1) mean 2 SD 1
R(1,2) mean 0.03333 SD 0.05774
R(2,2) mean 2.667 SD 1.528
threshold(-1,-1) mean 0.6 SD 0.1"
out=$(run "$H" means)
[ "$out" = "$want" ] || { bad "means on the hand-worked file:"; echo "$out"; echo "expected:"; echo "$want"; }

# heritability, every pair of traits: three traits of one effect, R
# diagonal, two rounds. By hand: h2 of trait 1 is 1/2, 4/8; of trait 2
# 1/4, 1/2; of trait 3 4/8, 1/4; the genetic correlations of 1 and 2 are
# 0.5, 0.5; of 1 and 3 0, 1; of 2 and 3 -0.25, 1.
H3=$scratch/hand3
mkdir -p "$H3"
cat > "$H3/gibbs_samples" <<'EOF'
      -1       9       4
    1    2    2    1    1
    2    2    2    1    2
    3    2    2    1    3
    4    2    2    2    2
    5    2    2    2    3
    6    2    2    3    3
    7    0    0    1    1
    8    0    0    2    2
    9    0    0    3    3
      10       9
   1.000      0.5000       0.000       1.000     -0.5000       4.000       1.000    
   3.000       4.000    
      20       9
   4.000       1.000       2.000       1.000       1.000       1.000       4.000    
   1.000       3.000    
EOF
want="heritability of trait 1: 0.5000 SD 0.0000
heritability of trait 2: 0.3750 SD 0.1768
heritability of trait 3: 0.3750 SD 0.1768
genetic correlation of traits 1 and 2: 0.5000 SD 0.0000
genetic correlation of traits 1 and 3: 0.5000 SD 0.7071
genetic correlation of traits 2 and 3: 0.3750 SD 0.8839
2 samples"
out=$(run "$H3" heritability)
[ "$out" = "$want" ] || { bad "heritability of three traits on the hand-worked file:"; echo "$out"; echo "expected:"; echo "$want"; }

# heritability with a maternal effect: effects 2 (direct) and 3 (maternal)
# of one group, direct traits first, a permanent environment (effect 4) of
# trait 1, R diagonal. By hand, h2 = G(a) / (G(a) + G(m) + G(am) + pe + R):
# trait 1 2 / (2 + 1 - 0.5 + 1 + 3.5) = 2/7 and 4 / (4 + 1 + 1 + 2 + 2)
# = 0.4; trait 2 1 / (1 + 0.5 + 0 + 2.5) = 1/4 and 2 / (2 + 1 + 0.5 + 0.5)
# = 1/2; the genetic correlation 0.5 / sqrt(2) and -1.2 / sqrt(8).
HM=$scratch/handm
mkdir -p "$HM"
cat > "$HM/gibbs_samples" <<'EOF'
      -1      11       4
    1    2    2    1    1
    2    2    2    1    2
    3    2    3    1    1
    4    2    2    2    2
    5    2    3    2    2
    6    3    3    1    1
    7    3    3    1    2
    8    3    3    2    2
    9    4    4    1    1
   10    0    0    1    1
   11    0    0    2    2
      10      11
   2.000      0.5000     -0.5000       1.000       0.000       1.000      0.2000    
  0.5000       1.000       3.500       2.500    
      20      11
   4.000      -1.200       1.000       2.000      0.5000       1.000      0.1000    
   1.000       2.000       2.000      0.5000    
EOF
want=$(awk 'function sd(a, b) { d = a - b; if (d < 0) d = -d; return d / sqrt(2) }
  BEGIN { h1 = 2 / 7; h2 = 0.4; k1 = 0.25; k2 = 0.5; c1 = 0.5 / sqrt(2); c2 = -1.2 / sqrt(8)
    printf "heritability of trait 1: %.4f SD %.4f\n", (h1 + h2) / 2, sd(h1, h2)
    printf "heritability of trait 2: %.4f SD %.4f\n", (k1 + k2) / 2, sd(k1, k2)
    printf "genetic correlation of traits 1 and 2: %.4f SD %.4f\n2 samples\n", (c1 + c2) / 2, sd(c1, c2) }')
out=$(run "$HM" heritability)
[ "$out" = "$want" ] || { bad "heritability with a maternal effect on the hand-worked file:"; echo "$out"; echo "expected:"; echo "$want"; }

# heritability on the runs: as many samples as the sampler kept, each
# heritability between 0 and 1, and the genetic correlation of the
# Morlaine example (G started with a covariance) between -1 and 1.
for case in "$M morlaine.log" "$P morlaineb.log"; do
  set -- $case
  out=$(run "$1" heritability)
  kept=$(awk '/\* Number of samples kept =/ { print $NF }' "$1/$2")
  [ "$(tail -n 1 <<<"$out")" = "$kept samples" ] || bad "heritability ($2): \"$(tail -n 1 <<<"$out")\", the sampler kept $kept"
  awk '/^heritability/ { if (!($5 > 0 && $5 < 1)) bad = 1; n++ }
       /^genetic correlation/ { if (!($8 >= -1 && $8 <= 1)) bad = 1 }
       END { exit bad || n != 2 }' <<<"$out" || { bad "heritability ($2):"; echo "$out"; }
done
out=$(run "$M" heritability)
grep -q '^genetic correlation of traits 1 and 2: ' <<<"$out" ||
  bad "heritability: no genetic correlation on the Morlaine example"
# The page shows what the lines print on the Morlaine example.
while IFS= read -r line; do
  grep -qxF "    $line" "$page" || bad "heritability: docs/files.md does not show the line \"$line\" of the Morlaine example"
done <<<"$out"

# A continuation of the Morlaine example as the page tells it: 500 rounds
# more after 1000, the same burn-in and interval; its samples follow the
# first run's.
C=$scratch/continued
cp -r "$M" "$C"
echo "OPTION cont 1000" >> "$C/morlaine.par"
(cd "$C" && printf 'morlaine.par\n500 100\n10\n' | "$build/Morlaine/Morlaine" > continued.log) || bad "the continuation did not run"
grep -q '^ 1500  rounds$' "$C/continued.log" || bad "the continuation did not run to round 1500"
grep -qx ' \* Number of samples kept = 140' "$C/continued.log" || bad "the continuation did not keep 140 samples"
out=$(run "$C" heritability)
[ "$(tail -n 1 <<<"$out")" = "140 samples" ] || bad "heritability after the continuation: \"$(tail -n 1 <<<"$out")\", not 140 samples"

# dbar: the mean of -2 times the lines of fort.99 is the DIC block's D-bar,
# also over the rounds of two runs.
for case in "$M morlaine.log" "$P morlaineb.log" "$C continued.log"; do
  set -- $case
  got=$(run "$1" dbar | awk '{ print $2 }')
  dbar=$(awk '$1 == "D-bar" { print $2 }' "$1/$2")
  near "$got" "$dbar" "$(awk -v d="$dbar" 'BEGIN { print 1e-9 * (d < 0 ? -d : d) }')" ||
    bad "dbar ($2): $got from fort.99, the sampler's D-bar $dbar"
done

# removed: Drensill's removed SNPs are those whose minor-allele frequency,
# computed here from the genotype file, is not above 0.05; as many as the
# run says it removed, and the frequencies of "_freq" are those computed
# here.
awk '{ g = substr($0, 12)
       for (j = 1; j <= length(g); j++) { c = substr(g, j, 1); if (c != "5") { s[j] += c; n[j]++ } }
       m = length(g) }
     END { for (j = 1; j <= m; j++) { f = n[j] ? s[j] / (2 * n[j]) : 0; q = f < 1 - f ? f : 1 - f
             printf "%d %.12f %s\n", j, f, (n[j] && q > 0.05) ? "kept" : "removed" } }' "$D/genotypes.txt" > "$scratch/own"
run "$D" removed | awk '{ print $2 }' > "$scratch/removed.out"
awk '$3 == "removed" { print $1 }' "$scratch/own" | cmp -s - "$scratch/removed.out" ||
  { bad "removed: SNPs differ from those of MAF <= 0.05"; cat "$scratch/removed.out"; }
nsnp=$(wc -l < "$scratch/own")
kept=$(awk '/number of SNP over MAF>/ { print $NF }' "$D/run.out")
[ $((nsnp - kept)) = "$(wc -l < "$scratch/removed.out")" ] || bad "removed: $(wc -l < "$scratch/removed.out") SNPs, Drensill kept $kept of $nsnp"
awk 'NR == FNR { f[$1] = $2; next } FNR > 1 { d = $1 - f[$2]; if (d < 0) d = -d; if (d > 1e-12) { print "SNP " $2 ": " $1 " against " f[$2]; bad = 1 } }
     END { exit bad }' "$scratch/own" "$D/genotypes.txt_freq" || bad "removed: frequencies of genotypes.txt_freq"

[ "$fail" = 0 ] && echo "docs/files.md: every block checked"
exit "$fail"

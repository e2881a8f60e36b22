#!/usr/bin/env bash
# The examples as a user runs them after copying a folder: with neither
# BUILD nor BIN set, each run.sh takes the programs from the PATH (here the
# build folder's program folders) and ends; with a program found nowhere
# (not on the PATH, or not in the folder BIN or BUILD names) it stops at
# once with status 1 and one line naming the program, before it writes a
# file.
#   tests/examples_test.sh build-folder
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
examples="$here/../examples"
build=$(cd "$1" && pwd)
progs=(Quenrik Sardovel Morlaine Morlaineb Calistrom Drensill)
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
fail=0

# Every example, each copied by run_all.sh to a new folder, with the
# programs on the PATH only.
on_path=$PATH
for p in "${progs[@]}"; do on_path="$build/$p:$on_path"; done
nexamples=$(ls "$examples"/*/run.sh | wc -l)
out=$(env -u BUILD -u BIN TMPDIR="$scratch" PATH="$on_path" bash "$examples/run_all.sh" --path 2>&1)
rc=$?
if [ "$rc" != 0 ] || [ "$(tail -n 1 <<<"$out")" != "examples run: $nexamples" ]; then
  echo "examples with the programs on the PATH: expected status 0 and \"examples run: $nexamples\", got $rc:"
  tail -n 20 <<<"$out"
  fail=1
fi

# A PATH without any folder that holds a program of the suite.
no_progs=
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  held=0
  for p in "${progs[@]}"; do [ -e "$d/$p" ] && held=1; done
  [ "$held" = 1 ] || no_progs="${no_progs:+$no_progs:}$d"
done
empty="$scratch/empty"
mkdir -p "$empty"

# Each example with the first program its run.sh asks for: unset, BIN and
# BUILD naming a folder without it.
for case in Calistrom:Calistrom Drensill:Drensill Morlaine:Morlaine Quenrik:Quenrik Sardovel:Sardovel \
            pipeline:Quenrik; do
  ex=${case%%:*}
  prog=${case#*:}
  for how in path bin build; do
    work="$scratch/$ex-$how"
    mkdir -p "$work"
    cp -r "$examples/$ex"/. "$work"/
    before=$(ls "$work")
    case $how in
      path)
        expected="run.sh: no program $prog on the PATH; set BIN to the folder of the programs or BUILD to a build folder"
        out=$(cd "$work" && env -u BUILD -u BIN PATH="$no_progs" bash ./run.sh 2>&1 >/dev/null) ;;
      bin)
        expected="run.sh: no program $empty/$prog"
        out=$(cd "$work" && env -u BUILD BIN="$empty" PATH="$no_progs" bash ./run.sh 2>&1 >/dev/null) ;;
      build)
        expected="run.sh: no program $empty/$prog/$prog"
        out=$(cd "$work" && env -u BIN BUILD="$empty" PATH="$no_progs" bash ./run.sh 2>&1 >/dev/null) ;;
    esac
    rc=$?
    if [ "$rc" != 1 ] || [ "$out" != "$expected" ]; then
      echo "$ex ($how): expected status 1 and"; echo "$expected"; echo "got $rc:"; echo "$out"; fail=1
    fi
    if [ "$(ls "$work")" != "$before" ]; then
      echo "$ex ($how): files written before the stop: $(ls "$work" | tr '\n' ' ')"; fail=1
    fi
  done
done
exit "$fail"

#!/usr/bin/env bash
# Installs a build folder into a scratch prefix (cmake --install), checks
# that the prefix's bin/ holds the six programs and nothing else, and runs
# every example with the programs from there, twice: with BIN naming the
# prefix's bin/, then as a user runs a copied example, with that bin/ on the
# PATH and neither BIN nor BUILD set; all of it is removed after.
#   scripts/check-install.sh [build-folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# The prefix, and beside it the examples' folders (examples/run_all.sh
# makes them with mktemp), in one scratch folder.
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
prefix="$scratch/prefix"
export TMPDIR="$scratch/tmp"
mkdir "$prefix" "$TMPDIR"
cmake --install "$build" --prefix "$prefix" >/dev/null
want="Calistrom Drensill Morlaine Morlaineb Quenrik Sardovel"
got=$(cd "$prefix" && find . -mindepth 1 \( -type f -o -type l \) -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')
expected=$(for p in $want; do echo "bin/$p"; done | LC_ALL=C sort | tr '\n' ' ')
if [ "$got" != "$expected" ]; then
  echo "install into $prefix: expected $expected"
  echo "                      found    $got"
  exit 1
fi
for p in $want; do
  [ -x "$prefix/bin/$p" ] || { echo "install: $prefix/bin/$p is not executable"; exit 1; }
done
echo "installed into $prefix/bin: $want"
bash examples/run_all.sh "$prefix/bin"
env -u BIN -u BUILD PATH="$prefix/bin:$PATH" bash examples/run_all.sh --path

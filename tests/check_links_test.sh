#!/usr/bin/env bash
# The link checker (scripts/check-links.sh) on fixtures: a file whose links
# all hold (files, folders, headings of another file and of itself, a
# repeated heading, links in code, a URL) passes; a file with a dead link to
# a file, to a heading of another file and to one of its own fails, naming
# each with its line.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
check="$here/../scripts/check-links.sh"
fx="$here/data/links"
fail=0

out=$(bash "$check" "$fx/good.md" 2>&1); rc=$?
if [ "$rc" != 0 ] || [ -n "$out" ]; then
  echo "good.md: expected status 0 and no output, got $rc:"; echo "$out"; fail=1
fi

out=$(bash "$check" "$fx/dead.md" 2>&1); rc=$?
expected="$fx/dead.md:3: missing.md (no file $fx/missing.md)
$fx/dead.md:3: other.md#no-such-heading (no heading #no-such-heading in $fx/other.md)
$fx/dead.md:4: #nowhere (no heading #nowhere in $fx/dead.md)"
if [ "$rc" != 1 ] || [ "$out" != "$expected" ]; then
  echo "dead.md: expected status 1 and"; echo "$expected"; echo "got $rc:"; echo "$out"; fail=1
fi
exit "$fail"

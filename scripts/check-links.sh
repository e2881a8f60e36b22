#!/usr/bin/env bash
# Checks the relative links of Markdown files: every [text](target) whose
# target is no URL must name a file or folder that exists (relative to the
# file that holds the link), and a target's "#anchor" must be a heading of
# that file (or of the file itself for "#anchor" alone), in the anchor form
# of GitHub (lower case, blanks to "-", other punctuation dropped; a repeated
# heading gets "-1", "-2", ...). Links in code (indented or fenced blocks,
# `code spans`) are not links. Prints each dead link as FILE:LINE: TARGET and
# ends with status 1 when there is one.
#   scripts/check-links.sh [FILE.md ...]   (default: README.md, CONTRIBUTING.md, docs/*.md)
set -euo pipefail
if (($# == 0)); then
  cd "$(dirname "$0")/.."
  set -- README.md
  [ -e CONTRIBUTING.md ] && set -- "$@" CONTRIBUTING.md
  for f in docs/*.md; do [ -e "$f" ] && set -- "$@" "$f"; done
fi

# The anchors of a Markdown file's headings, one a line.
anchors() {
  awk '
    /^(```|~~~)/ { fence = !fence; next }
    fence { next }
    /^#+[ \t]/ {
      h = $0
      sub(/^#+[ \t]+/, "", h); sub(/[ \t]+#*[ \t]*$/, "", h)
      h = tolower(h)
      gsub(/[^a-z0-9 _-]/, "", h)
      gsub(/ /, "-", h)
      if (h in seen) { seen[h]++; print h "-" seen[h] } else { seen[h] = 0; print h }
    }' "$1"
}

# The links of a Markdown file outside code, as LINE<TAB>TARGET.
links() {
  awk '
    /^(```|~~~)/ { fence = !fence; next }
    fence { next }
    /^(    |\t)/ { next }
    {
      s = $0
      gsub(/`[^`]*`/, "", s)
      while (match(s, /\]\([^) \t]+\)/)) {
        print NR "\t" substr(s, RSTART + 2, RLENGTH - 3)
        s = substr(s, RSTART + RLENGTH)
      }
    }' "$1"
}

dead=0
for file in "$@"; do
  [ -f "$file" ] || { echo "$file: no such file"; dead=1; continue; }
  dir=$(dirname "$file")
  while IFS=$'\t' read -r line target; do
    case "$target" in
      *://* | mailto:*) continue ;;
    esac
    path=${target%%#*}
    anchor=
    [ "$path" != "$target" ] && anchor=${target#*#}
    if [ -n "$path" ]; then
      dest=$dir/$path
      if [ ! -e "$dest" ]; then
        echo "$file:$line: $target (no file $dest)"
        dead=1
        continue
      fi
    else
      dest=$file
    fi
    if [ -n "$anchor" ]; then
      if [ ! -f "$dest" ] || ! anchors "$dest" | grep -qxF -- "$anchor"; then
        echo "$file:$line: $target (no heading #$anchor in $dest)"
        dead=1
      fi
    fi
  done < <(links "$file")
done
exit "$dead"

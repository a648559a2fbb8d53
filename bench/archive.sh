#!/bin/sh
# Times the project archive (whole, kind 0) against `zip -r -6 -q` on the same
# copy of TREE, best of three each, and prints both times, the ratio, both
# sizes and our peak memory; then tests our archive with `unzip -tq`.
# Default TREE: the folder holding the C library's stdio.h. Not part of the tests.
# Usage: bench/archive.sh [TREE]
set -eu
. "$(dirname "$0")/common.sh"
bench_build archive_bench
TREE=${1:-$(dirname "$(echo '#include <stdio.h>' | ${CC:-cc} -E -x c - | grep -m1 -o '/[^"]*/stdio.h')")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/project"
# Links dereferenced, so both tools see plain files; unreadable ones left out.
cp -rL "$TREE"/. "$work/project/" 2>/dev/null || true
files=$(find "$work/project" -type f | wc -l)
mb=$(du -sm "$work/project" | cut -f1)
tar cf - -C "$work" project >/dev/null  # read once, untimed
best_zip=""
for _ in 1 2 3; do
  rm -f "$work/peer.zip"
  s=$(date +%s.%N)
  (cd "$work/project" && zip -r -6 -q "$work/peer.zip" .)
  e=$(date +%s.%N)
  t=$(echo "$e - $s" | bc)
  if [ -z "$best_zip" ] || [ "$(echo "$t < $best_zip" | bc)" = 1 ]; then best_zip=$t; fi
done
out=$("$BUILD/bench/archive_bench" "$work/project" 3)
ours=$(echo "$out" | awk '/^seconds/ {print $2}')
ours_bytes=$(echo "$out" | awk '/^bytes/ {print $2}')
peak=$(echo "$out" | awk '/^peak_kib/ {print $2}')
path=$(echo "$out" | awk '/^path/ {print $2}')
echo "tree: $TREE ($files files, $mb MB)"
echo "zip -r -6: ${best_zip}s, $(stat -c %s "$work/peer.zip") bytes"
echo "archive:   ${ours}s, $ours_bytes bytes, peak $((peak / 1024)) MB, threads 1"
echo "speed ratio (zip / ours): $(echo "scale=2; $best_zip / $ours" | bc)"
unzip -tq "$path"

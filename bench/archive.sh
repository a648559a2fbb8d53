#!/bin/sh
# Times the project archive against its peers on a copy of TREE:
#  - whole (kind 0) against `zip -r -6 -q`, best of three each: both times, the
#    ratio, both sizes, our peak memory, the thread count and the machine's
#    measured parallel speed-up; `unzip -tq` on ours;
#  - differential (kind 1) on the unchanged copy against a digest made from it
#    beforehand (nothing is written) against `xxhsum -H64` over the same
#    files, in bytes per second;
#  - whole again on a tree with one generated 512 MB file: time and size
#    against zip (one run each) and our peak memory.
# Default TREE: the folder holding the C library's stdio.h. Not part of the tests.
# Usage: bench/archive.sh [TREE]
set -eu
. "$(dirname "$0")/common.sh"
bench_build archive_bench
bin="$BUILD/bench/archive_bench"
TREE=${1:-$(dirname "$(echo '#include <stdio.h>' | ${CC:-cc} -E -x c - | grep -m1 -o '/[^"]*/stdio.h')")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/project"
# Links dereferenced, so both tools see plain files; unreadable ones left out.
cp -rL "$TREE"/. "$work/project/" 2>/dev/null || true
files=$(find "$work/project" -type f | wc -l)
mb=$(du -sm "$work/project" | cut -f1)
bytes=$(find "$work/project" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
tar cf - -C "$work" project >/dev/null  # read once, untimed

now() { date +%s.%N; }
# best_of N COMMAND...: the best wall time of N runs, in seconds.
best_of() {
  n=$1
  shift
  best=""
  for _ in $(seq "$n"); do
    s=$(now)
    "$@"
    t=$(echo "$(now) - $s" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  echo "$best"
}
field() { echo "$1" | awk -v k="$2" '$1 == k {print $2}'; }
peer_zip() { rm -f "$work/peer.zip" && (cd "$2" && zip -r -6 -q "$work/peer.zip" .); }

echo "tree: $TREE ($files files, $mb MB)"
speed=$("$bin" speedup)
echo "threads: $(field "$speed" threads), measured parallel speed-up: $(field "$speed" speedup)x"

best_zip=$(best_of 3 peer_zip x "$work/project")
zip_bytes=$(stat -c %s "$work/peer.zip")
rm -f "$work/peer.zip"
out=$("$bin" whole "$work/project" 3)
ours=$(field "$out" seconds)
echo "zip -r -6: ${best_zip}s, $zip_bytes bytes"
echo "archive:   ${ours}s, $(field "$out" bytes) bytes, peak $(($(field "$out" peak_kib) / 1024)) MB"
echo "speed ratio (zip / ours): $(echo "scale=2; $best_zip / $ours" | bc)"
echo "size ratio (ours / zip): $(echo "scale=3; $(field "$out" bytes) / $zip_bytes" | bc)"
unzip -tq "$(field "$out" path)"
rm -f "$(field "$out" path)"

best_xx=$(best_of 3 sh -c "cd '$work/project' && find . -type f -print0 | xargs -0 xxhsum -H64 >/dev/null 2>&1")
diff=$("$bin" diff "$work/project" 3)
rm -f "$(field "$diff" path)"
ours_diff=$(field "$diff" seconds)
echo "xxhsum -H64: ${best_xx}s, $(echo "scale=0; $bytes / $best_xx / 1048576" | bc) MB/s"
echo "differential, unchanged: ${ours_diff}s, $(echo "scale=0; $bytes / $ours_diff / 1048576" | bc) MB/s"
echo "hash rate ratio (ours / xxhsum): $(echo "scale=2; $best_xx / $ours_diff" | bc)"

mkdir "$work/big"
head -c 402653184 /dev/urandom | base64 -w 76 | head -c 536870912 >"$work/big/generated.txt"
cp "$work/project/stdio.h" "$work/big/" 2>/dev/null || true
cat "$work/big/generated.txt" >/dev/null
zip_big=$(best_of 1 peer_zip x "$work/big")
zip_big_bytes=$(stat -c %s "$work/peer.zip")
rm -f "$work/peer.zip"
big=$("$bin" whole "$work/big" 1)
echo "512 MB file: zip -r -6 ${zip_big}s, $zip_big_bytes bytes; archive $(field "$big" seconds)s, $(field "$big" bytes) bytes, peak $(($(field "$big" peak_kib) / 1024)) MB"
echo "512 MB file speed ratio (zip / ours): $(echo "scale=2; $zip_big / $(field "$big" seconds)" | bc), size ratio (ours / zip): $(echo "scale=3; $(field "$big" bytes) / $zip_big_bytes" | bc)"
unzip -tq "$(field "$big" path)"

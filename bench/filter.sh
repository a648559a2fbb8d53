#!/usr/bin/env bash
# Times the test-filter queries over a generated 100,000-node test tree (about
# 45 MB) on a release build, next to jq filtering the same file the naive way.
# Targets: every evaluation at most 50 ms; read + decode + evaluate + encode at
# most half of jq's time. Not part of the tests.
set -euo pipefail
. "$(dirname "$0")/common.sh"
bench_build filter_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$ROOT/bench/gen_test_tree.py" "$work/tree.json"
echo "tree: $(du -m "$work/tree.json" | cut -f1) MB"

status=0
"$BUILD/bench/filter_bench" "$work/tree.json" "$work/ours.json" | tee "$work/ours.txt" || status=$?

start=$(date +%s%N)
jq -f "$ROOT/bench/filter_login.jq" "$work/tree.json" >"$work/jq.json"
jq_ms=$(( ($(date +%s%N) - start) / 1000000 ))

read -r _ ours_ms _ ours_methods < <(grep '^pipeline_ms' "$work/ours.txt")
jq_methods=$(grep -c '"type": "fileMethod"' "$work/jq.json" || true)
ratio=$(awk -v a="$ours_ms" -v b="$jq_ms" 'BEGIN { printf "%.2f", a / b }')
echo
printf '%-44s %8s %9s\n' "read + decode + evaluate + encode" "ms" "methods"
printf '%-44s %8s %9s\n' "filter_bench, fileMethod.name ~ \"login\"" "$ours_ms" "$ours_methods"
printf '%-44s %8s %9s\n' "$(jq --version) with filter_login.jq" "$jq_ms" "$jq_methods"
echo "ratio: $ratio (target <= 0.50)"
if [ "$ours_methods" != "$jq_methods" ]; then
  echo "MISMATCH: the two results hold different numbers of fileMethod nodes"
  status=1
fi
awk -v r="$ratio" 'BEGIN { exit !(r <= 0.5) }' || { echo "target missed: ratio above 0.50"; status=1; }
exit "$status"

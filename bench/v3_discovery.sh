#!/usr/bin/env bash
# Times the post-processing of a version-3 discovery over a generated engine
# output of about 100 MB (about 230,000 test functions, one in five listed in
# a TestNG suite): read, transform, filter tree, runner tree, Clean, Parse and
# "discovery.json", in process on a release build (v3_discovery_bench), next
# to `jq . output.json > out.json` on the same file, ROUNDS rounds interleaved
# (default 3), medians printed with the load average.
# Target: ours at most 1.0 times jq's time, although we write three files to
# jq's one. Not part of the tests.
# Usage: bench/v3_discovery.sh [ROUNDS]
set -euo pipefail
. "$(dirname "$0")/common.sh"
rounds="${1:-3}"
bench_build v3_discovery_bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/code/.cindral/java"
output="$work/code/.cindral/java/output.json"
python3 "$ROOT/bench/gen_test_tree.py" --engine "$output"
cat "$output" >/dev/null  # read once, untimed

now() { date +%s%N; }
ours=() peer=() peaks=()
for ((round = 0; round < rounds; round++)); do
  out=$("$BUILD/bench/v3_discovery_bench" "$work/code")
  ours+=($(echo "$out" | awk '$1 == "ms" {print $2}'))
  peaks+=($(echo "$out" | awk '$1 == "peak_kib" {print $2}'))
  start=$(now)
  jq . "$output" >"$work/out.json"
  peer+=($((($(now) - start) / 1000000)))
done

o=$(printf '%s\n' "${ours[@]}" | median)
p=$(printf '%s\n' "${peer[@]}" | median)
peak=$(printf '%s\n' "${peaks[@]}" | median)
functions=$(grep -o '"type": "test_function"' "$output" | wc -l)
echo "engine output: $(($(stat -c %s "$output") / 1048576)) MB, $functions test_function nodes; rounds: $rounds (medians)"
echo "$out" | awk '$1 == "suites" || $1 == "files" {print "summary " $1 ": " $2}'
for f in "$work/code/.cindral/filter_output.json" "$work/code/runner_output.json" \
  "$work/code/.cindral/java/discovery.json"; do
  echo "wrote $(basename "$f"): $(($(stat -c %s "$f") / 1048576)) MB"
done
echo "post-processing in process: ${o} ms, peak RSS $((peak / 1024)) MB"
echo "$(jq --version) . > out.json:    ${p} ms"
ratio=$(awk -v a="$o" -v b="$p" 'BEGIN { printf "%.2f", a / b }')
echo "ratio: $ratio (target <= 1.00)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.0) }' || { echo "target missed: ratio above 1.00"; exit 1; }

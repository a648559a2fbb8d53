#!/bin/sh
# Measures the command runner's peak memory for 100 MB of output in each output
# mode on a release build. Not part of the tests. Captured output may cost at
# most one copy beyond the capture itself (growth below 2.0 x the output); the
# other modes should stay near zero.
set -eu
. "$(dirname "$0")/common.sh"
bench_build exec_memory_bench
for mode in capture stream logfile discard; do
  "$BUILD/bench/exec_memory_bench" "$mode" >/dev/null
done

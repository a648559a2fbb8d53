#!/bin/sh
# Times the start of a child (/bin/true, started and waited for) in a process
# that holds [megabytes] MB (default 256), in our process group and in a group
# of its own, which the keeper watches; see process_start_bench.cpp. Not part
# of the tests. Target: the watch adds at most 5% to the median start (it is
# two short messages to the keeper, which is forked once per process),
# whatever the process's size.
set -eu
. "$(dirname "$0")/common.sh"
bench_build process_start_bench
"$BUILD/bench/process_start_bench" "${1:-256}" "${2:-2000}"

#!/bin/sh
# Filters, indexes and writes a generated 50 MB data file on a release build and
# prints the time and peak memory. Not part of the tests.
set -eu
. "$(dirname "$0")/common.sh"
bench_build datajson_bench
exec "$BUILD/bench/datajson_bench" "$@"

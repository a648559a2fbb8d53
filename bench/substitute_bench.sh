#!/bin/sh
# Runs the substitution benchmark (a 1.5 MiB job text with 10,000 references) on a
# release build. Not part of the tests.
set -eu
. "$(dirname "$0")/common.sh"
bench_build substitute_bench
exec "$BUILD/bench/substitute_bench" "$@"

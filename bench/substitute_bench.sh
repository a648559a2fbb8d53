#!/bin/sh
# Builds the job-file library in release mode and runs the substitution
# benchmark: a 5 MB job text with 10,000 references. Not part of the tests.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-"$ROOT/build/bench-release"}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDRAL_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target cindral_jobfile cindral_settings >/dev/null
g++ -std=gnu++23 -O2 -DNDEBUG -I"$ROOT/src" "$ROOT/bench/substitute_bench.cpp" \
  "$BUILD/src/libcindral_jobfile.a" "$BUILD/src/libcindral_settings.a" \
  -lbenchmark -lfmt -lpthread -o "$BUILD/substitute_bench"
exec "$BUILD/substitute_bench" "$@"

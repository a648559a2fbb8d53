#!/bin/sh
# Builds the settings library in release mode and measures the command runner's
# peak memory for 100 MB of output in each output mode. Not part of the tests.
# Captured output may cost at most one copy beyond the capture itself (growth
# below 2.0 x the output); the other modes should stay near zero.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-"$ROOT/build/bench-release"}
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDRAL_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target cindral_settings >/dev/null
g++ -std=gnu++23 -O2 -DNDEBUG -I"$ROOT/src" "$ROOT/bench/exec_memory_bench.cpp" \
  "$BUILD/src/libcindral_settings.a" -lcurl -lzip -lssl -lcrypto -lz -lfmt -lpthread -o "$BUILD/exec_memory_bench"
for mode in capture stream logfile discard; do
  "$BUILD/exec_memory_bench" "$mode" >/dev/null
done

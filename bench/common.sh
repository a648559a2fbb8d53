# Sourced by the benchmark scripts: configures a release tree with the
# benchmarks on and builds the named targets.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-"$ROOT/build/bench-release"}
bench_build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDRAL_TESTS=OFF -DCINDRAL_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target "$@" >/dev/null
}

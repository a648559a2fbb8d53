# Sourced by the benchmark scripts: configures a release tree with the
# benchmarks on and builds the named targets.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-"$ROOT/build/bench-release"}
bench_build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDRAL_TESTS=OFF -DCINDRAL_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j "${JOBS:-3}" --target "$@" >/dev/null
}

# Installs ripgrep, the yardstick of the walk benchmarks, when it is missing.
need_ripgrep() {
  command -v rg >/dev/null 2>&1 && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get install -y --no-install-recommends ripgrep >/dev/null
}

# Starts the stand-in service program in the background with the given
# arguments and waits for its port (in $service_port). At exit the service is
# stopped and the folder $work is removed.
start_fakeservice() {
  local program=$1
  shift
  "$program" "$@" >"$work/port" &
  service=$!
  trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true; rm -rf "$work"' EXIT
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  service_port=$(head -n1 "$work/port")
}

# A release build of the client and the stand-in (in $CLIENT_BUILD) whose
# self-update trusts the test release key.
bench_client_build() {
  CLIENT_BUILD="$ROOT/build/bench-update"
  local launcher
  launcher=$(command -v ccache || true)
  cmake -S "$ROOT" -B "$CLIENT_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCINDRAL_RELEASE_PUBLIC_KEY="$ROOT/tests/fixtures/update/release_test.pub" \
    ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >/dev/null
  cmake --build "$CLIENT_BUILD" -j "${JOBS:-4}" --target cindral fakeservice >/dev/null
}

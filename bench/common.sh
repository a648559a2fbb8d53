# Sourced by the benchmark scripts: configures a release tree with the
# benchmarks on and builds the named targets; BUILD names another tree.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-"$ROOT/build/bench-release"}
# The tree also holds the client and the stand-in service (targets cindral and
# fakeservice), for the benchmarks that run them beside the library.
bench_build() {
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCINDRAL_BENCH=ON >/dev/null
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

# The stand-in program $1 with the demonstration scenario and a route for the
# readiness notice of `cindral serve`; its address in $base.
start_serve_standin() {
  jq '.routes += [{"method": "POST", "path": "/notify", "replies": [{"status": 200, "body": {}}]}]' \
    "$ROOT/tests/fixtures/demo/scenario.json" >"$work/scenario.json"
  start_fakeservice "$1" --scenario "$work/scenario.json" --log /dev/null
  base="http://127.0.0.1:$service_port"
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

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

# The one-minute load average now: a shared machine is rarely idle, so every
# figure is printed with it.
load_now() { cut -d' ' -f1 /proc/loadavg; }

# "N threads, measured parallel speed-up X": a CPU-bound loop on every
# hardware thread against one, at this moment (bench_build speedup first).
parallel_speedup() {
  "$BUILD/bench/speedup" | awk '$1 == "threads" {t = $2} $1 == "speedup" {s = $2}
    END {printf "%s threads, measured parallel speed-up %sx", t, s}'
}

# The time stamp of the first line of the JSON log $1 whose message starts
# with $2, in seconds since the epoch (milliseconds kept).
log_time() {
  local stamp
  stamp=$(grep -m1 -F "\"msg\":\"$2" "$1" | sed -E 's/.*"time":"([^"]*)".*/\1/')
  [ -n "$stamp" ] || return 1
  date -d "$stamp" +%s.%3N
}

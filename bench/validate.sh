#!/usr/bin/env bash
# Times "cindral --validate" on the demonstration project against the local
# stand-in service, which answers at once: the time per run is the client's own
# work plus four loopback requests. Not part of the tests.
# Usage: bench/validate.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-50}"
cmake --preset release >/dev/null
cmake --build --preset release --target cindral fakeservice >/dev/null
bin="$PWD/build/release/src/cindral"
work=$(mktemp -d)
build/release/tests/fakeservice/fakeservice --scenario tests/fixtures/demo/scenario.json >"$work/port" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
cp -r tests/fixtures/demo/project "$work/project"
cd "$work"
export HOME="$work" CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$(head -n1 port)"
"$bin" --validate -u bench -k bench -t project >/dev/null  # warm up
start=$(date +%s%N)
for ((i = 0; i < runs; i++)); do "$bin" --validate -u bench -k bench -t project >/dev/null; done
end=$(date +%s%N)
echo "cindral --validate: $(( (end - start) / 1000000 / runs )) ms per run over $runs runs"

#!/usr/bin/env bash
# Times "cindral --validate" on the demonstration project against the https
# stand-in (the pre-run step's calls and the job run's, over TLS), next to one
# curl fetching the same URLs over one kept-alive connection (--next) and the
# client's own "--version" start-up. Target: the client within 1.5 times curl
# plus its start-up, which holds only when connections and TLS sessions are
# reused across the pre-run step and the handler. Not part of the tests.
# Usage: bench/startup_calls.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
runs="${1:-50}"
bench_client_build
bin="$CLIENT_BUILD/src/cindral"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
start_fakeservice "$CLIENT_BUILD/tests/fakeservice/fakeservice" --https --cert-out "$work/cert.pem" \
  --log "$work/requests.jsonl" --scenario tests/fixtures/demo/scenario.json
base="https://127.0.0.1:$service_port"
cp -r tests/fixtures/demo/project "$work/project"
cd "$work"
export HOME="$work" CINDRAL_TEST_SERVICE_URL="$base" CINDRAL_TEST_CA_FILE="$work/cert.pem"
"$bin" --validate -u bench -k bench -t project >/dev/null  # warm up, and learn the calls
# The URLs the client asked for, in order, for curl to fetch the same way.
mapfile -t urls < <(sed -E 's/^\{"method":"GET","path":"([^"]*)","query":"([^"]*)".*/\1?\2/; s/\?$//' requests.jsonl)
curl_args=()
for u in "${urls[@]}"; do
  [ ${#curl_args[@]} -gt 0 ] && curl_args+=(--next)
  curl_args+=(-sf --cacert "$work/cert.pem" -u bench:bench -o /dev/null "$base$u")
done

per_run_ms() {
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
  end=$(date +%s%N)
  awk -v d=$((end - start)) -v n="$runs" 'BEGIN {printf "%.2f", d / n / 1e6}'
}
client=$(per_run_ms "$bin" --validate -u bench -k bench -t project)
tools=$(per_run_ms curl "${curl_args[@]}")
version=$(per_run_ms "$bin" --version)
echo "calls: ${#urls[@]}  cindral --validate: ${client} ms  curl (one connection): ${tools} ms  cindral --version: ${version} ms"
awk -v c="$client" -v t="$tools" -v v="$version" \
  'BEGIN {printf "ratio client / (curl + start-up): %.2f (target 1.5)\n", c / (t + v)}'

#!/usr/bin/env bash
# Times a self-update: "cindral update" downloading a 64 MB release (a padded
# script that exits at once) and its signature from the local stand-in,
# checking, replacing and restarting, next to the same work done by tools:
# one curl fetching the file and its ".sig", openssl hashing and verifying,
# and mv. Median of the rounds for each. Not part of the tests.
# Usage: bench/update.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh
root=$PWD
rounds="${1:-5}"
key="$root/tests/fixtures/update/release_test.key"
pub="$root/tests/fixtures/update/release_test.pub"
bench_client_build
build=$CLIENT_BUILD
bin="$build/src/cindral"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

printf '#!/bin/sh\nexit 0\n' >"$work/release"
head -c $((64 * 1024 * 1024 - 17)) /dev/urandom >>"$work/release"
openssl dgst -sha256 -binary "$work/release" >"$work/release.dgst"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$work/release.dgst" -out "$work/release.sig"
cat >"$work/scenario.json" <<'JSON'
{"routes": [
  {"method": "GET", "path": "/tovald/v1.0/featureflags", "replies": [{"status": 200, "body": {"data": []}}]},
  {"method": "GET", "path": "/tovald/v1.0/asset-version/cli",
   "replies": [{"status": 200, "body": {"name": "cli", "min": "0.0.1", "max": "9.9.9"}}]},
  {"method": "GET", "path": "/cindral/cli/9.9.9/linux/cindral", "replies": [{"status": 200, "body_file": "release"}]},
  {"method": "GET", "path": "/cindral/cli/9.9.9/linux/cindral.sig",
   "replies": [{"status": 200, "body_file": "release.sig"}]}
]}
JSON
start_fakeservice "$build/tests/fakeservice/fakeservice" --scenario "$work/scenario.json"
base="http://127.0.0.1:$service_port"
url="$base/cindral/cli/9.9.9/linux/cindral"
mkdir -p "$work/run" "$work/tools"
export HOME="$work" CINDRAL_TEST_SERVICE_URL="$base"

now() { date +%s%N; }

client=()
tools=()
for ((i = 0; i < rounds; i++)); do
  cp "$bin" "$work/run/cindral"
  start=$(now)
  (cd "$work/run" && ./cindral update -u bench -k bench >/dev/null 2>&1) || true
  client+=($(( ($(now) - start) / 1000000 )))
  cmp -s "$work/run/cindral" "$work/release" || { echo "round $i: the client did not install the release" >&2; exit 1; }

  cp "$bin" "$work/tools/cindral"
  start=$(now)
  (
    cd "$work/tools"
    curl -sf -u bench:bench -o new "$url" -o new.sig "$url.sig"
    openssl dgst -sha256 -binary new >new.dgst
    openssl pkeyutl -verify -pubin -inkey "$pub" -rawin -in new.dgst -sigfile new.sig >/dev/null
    mv new cindral
  )
  tools+=($(( ($(now) - start) / 1000000 )))
done
c=$(printf '%s\n' "${client[@]}" | median)
t=$(printf '%s\n' "${tools[@]}" | median)
echo "cindral update: ${c} ms  curl+openssl+mv: ${t} ms  (median of $rounds)  ratio: $(awk -v c="$c" -v t="$t" 'BEGIN {printf "%.2f", c / t}')"

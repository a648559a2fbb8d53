#!/usr/bin/env bash
# Time and peak memory of "cindral --validate" on hostile and large job files
# against the local stand-in service: the merge-key bomb must be refused in
# well under a second and 100 MB, the big files must validate. Not part of the
# tests. Usage: bench/hostile_jobfiles.sh (BIN=... FAKE=... to use other builds)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BIN:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target cindral fakeservice >/dev/null
fi
bin="${BIN:-$PWD/build/release/src/cindral}"
fake="${FAKE:-$PWD/build/release/tests/fakeservice/fakeservice}"
work=$(mktemp -d)
"$fake" --scenario tests/fixtures/demo/scenario.json >"$work/port" &
service=$!
trap 'kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
export HOME="$work" CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$(head -n1 "$work/port")"
mkdir -p "$work/project"

# Nine levels of "<<" merge keys with ten references each (10^9 entries).
bomb() {
  printf 'version: "0.1"\nrunson: linux\na0: &a0 {k: v}\n'
  for level in 1 2 3 4 5 6 7 8 9; do
    prev="*a$((level - 1))"
    printf 'a%d: &a%d {<<: [%s, %s, %s, %s, %s, %s, %s, %s, %s, %s]}\n' "$level" "$level" \
      "$prev" "$prev" "$prev" "$prev" "$prev" "$prev" "$prev" "$prev" "$prev" "$prev"
  done
  printf 'env: {<<: *a9}\n'
}
tests_list() {
  printf 'version: "0.1"\nrunson: linux\nconcurrency: 2\ntests:\n'
  awk 'BEGIN { for (i = 0; i < 400000; i++) print "  - test" }'
}

measure() {
  local name=$1
  "$2" >"$work/project/cindral.yaml"
  local out rc=0
  out=$(/usr/bin/time -f '%e s, %M KB peak' "$bin" --validate -u bench -k bench -t "$work/project" 2>&1) || rc=$?
  printf '%-24s %6d bytes  exit %d  %s\n' "$name" "$(stat -c %s "$work/project/cindral.yaml")" "$rc" \
    "$(printf '%s\n' "$out" | tail -n1)"
}
plain() { printf 'version: "0.1"\nrunson: linux\nconcurrency: 2\n'; }
measure "plain job" plain
measure "merge-key bomb" bomb
measure "400,000-entry tests" tests_list

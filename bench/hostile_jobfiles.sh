#!/usr/bin/env bash
# Time and peak memory of "cindral --validate" on hostile and large job files
# against the local stand-in service: the merge-key bomb must be refused in
# well under a second and 100 MB; the shapes that take most memory for their
# size, each as large as a job file may be (2 MiB), must validate well under
# 1 GiB; a file a byte larger is refused with the limit named. Prints the
# bytes of memory for each byte of file beyond the plain job's peak. Not part
# of the tests. Usage: bench/hostile_jobfiles.sh (BIN=... FAKE=... to use
# other builds; LIMIT=<bytes> to build the shapes at another size)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BIN:-}" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target cindral fakeservice >/dev/null
fi
bin="${BIN:-$PWD/build/release/src/cindral}"
fake="${FAKE:-$PWD/build/release/tests/fakeservice/fakeservice}"
limit="${LIMIT:-2097152}"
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
# A job file of exactly $1 bytes: a head, then the piece repeated (one line,
# or lines when it ends in a newline) and the tail, padded with newlines.
shaped() {
  awk -v size="$1" -v head="$2" -v piece="$3" -v tail="$4" 'BEGIN {
    printf "%s", head; n = length(head) + length(tail)
    for (i = 0; n + length(piece) <= size; i++) { printf "%s", piece; n += length(piece) }
    printf "%s", tail
    for (; n < size; n++) printf "\n"
  }'
}
# The shapes at a size: many small maps under meta, the same as JSON text, a
# list of names, and flow lists of one-byte values where a block key could
# start (the YAML library keeps every token of such a list until it ends).
small_maps() {
  awk -v size="$1" 'BEGIN {
    head = "version: \"0.1\"\nrunson: linux\nmeta:\n"; printf "%s", head; n = length(head)
    for (i = 0; ; i++) {
      line = sprintf("  m%07d: {a: %d, b: x%07d}\n", i, i % 10, i)
      if (n + length(line) > size) break
      printf "%s", line; n += length(line)
    }
    for (; n < size; n++) printf "\n"
  }'
}
json_maps() {
  awk -v size="$1" 'BEGIN {
    head = "{\"version\": \"0.1\", \"runson\": \"linux\", \"meta\": {"; tail = "\"z\": {}}}"
    printf "%s", head; n = length(head) + length(tail)
    for (i = 0; ; i++) {
      item = sprintf("\"m%07d\": {\"a\": %d, \"b\": \"x%07d\"}, ", i, i % 10, i)
      if (n + length(item) > size) break
      printf "%s", item; n += length(item)
    }
    printf "%s", tail
    for (; n < size; n++) printf "\n"
  }'
}
# Aliases of a mapping of four entries, each adding eight values, as many as
# the text's own values (a flow list under an unknown key) allow.
aliases() {
  awk -v size="$1" 'BEGIN {
    uses = int((100000 + size / 2) / 8.5) - 1000
    head = "version: \"0.1\"\nrunson: linux\nx:\n  - ["
    mid = "1]\nmeta:\n  a: &a {k0: 1, k1: 1, k2: 1, k3: 1}\n  l: ["
    printf "%s", head; n = length(head) + length(mid) + 3 * uses + 4
    for (; n + 2 <= size; n += 2) printf "1,"
    printf "%s", mid
    for (i = 0; i < uses; i++) printf "*a,"
    printf "*a]\n"
    for (; n < size; n++) printf "\n"
  }'
}
names() { shaped "$1" $'version: "0.1"\nrunson: linux\ntests:\n' $'  - test\n' ''; }
flow_values() { shaped "$1" $'version: "0.1"\nrunson: linux\nmeta:\n  l:\n  - [' '1,' $'1]\n'; }
flow_nulls() { shaped "$1" $'version: "0.1"\nrunson: linux\nmeta:\n  l:\n  - [' ',' $']\n'; }
empty_maps() { shaped "$1" $'version: "0.1"\nrunson: linux\nmeta:\n  l:\n  - [' '{},' $'{}]\n'; }

plain_kb=0
measure() {
  local name=$1 out rc=0 bytes kb per
  "${@:2}" >"$work/project/cindral.yaml"
  bytes=$(stat -c %s "$work/project/cindral.yaml")
  out=$(/usr/bin/time -f '%e s, %M KB peak' "$bin" --validate -u bench -k bench -t "$work/project" 2>&1) || rc=$?
  kb=$(printf '%s\n' "$out" | tail -n1 | sed -E 's/.* ([0-9]+) KB peak/\1/')
  per=$(awk -v kb="$kb" -v p="$plain_kb" -v b="$bytes" -v rc="$rc" \
    'BEGIN { if (b > 1000 && rc == 0) printf "%.0f", (kb - p) * 1024 / b; else printf "-" }')
  printf '%-28s %8d bytes  exit %d  %-24s %4s bytes a byte  %s\n' "$name" "$bytes" "$rc" \
    "$(printf '%s\n' "$out" | tail -n1)" "$per" "$( ((rc == 0)) || printf '%s\n' "$out" | grep -m1 '^Error' | cut -c1-90)"
  [ "$name" != "plain job" ] || plain_kb=$kb
}
plain() { printf 'version: "0.1"\nrunson: linux\nconcurrency: 2\n'; }
measure "plain job" plain
measure "merge-key bomb" bomb
for shape in small_maps json_maps names flow_values flow_nulls empty_maps aliases; do
  measure "$shape at the limit" "$shape" "$limit"
done
measure "small_maps a byte past it" small_maps $((limit + 1))

#!/bin/sh
# Times language detection against ripgrep on a generated tree of [files]
# files (default 200,000) and on a copy of the system's C headers; see
# analyze_walk_bench.cpp. Then the whole analysis as a user runs it, in one
# run with its peer and the library: "cindral analyze -t DIR --hide-file-tree"
# (the built client, its URL checks answered by the stand-in service) against
# "rg --files DIR" and the library's detection alone, rounds interleaved,
# medians, on a generated Node.js tree of [files] files and on a Node.js
# project of 100 files; each with the load average of every round, the
# machine's measured parallel speed-up and the peak memory (/usr/bin/time).
# Not part of the tests. Targets: detection at most 2.0 x "rg --files" on the
# generated tree with every core busy, at most 2.0 x "rg --count-matches" on
# the headers, peak memory under 128 MiB; "cindral analyze" on the Node.js
# tree at most 2.0 x "rg --files", peak memory under 128 MiB, on an otherwise
# idle machine. Fails when the walk saw another number of files than
# "rg --files" listed.
# Usage: [ROUNDS=5] [JOBS=3] bench/analyze_walk.sh [files]
set -eu
. "$(dirname "$0")/common.sh"
FILES=${1:-200000}

need_ripgrep
bench_build analyze_walk_bench speedup cindral fakeservice
ROUNDS=${ROUNDS:-5}

DATA="$BUILD/analyze_walk"
TREE="$DATA/tree-$FILES"
HEADERS="$DATA/headers"
mkdir -p "$DATA"

# The generated tree, made once (the marker sits beside it, not in it).
if [ ! -f "$TREE.done" ]; then
  rm -rf "$TREE"
  python3 "$ROOT/bench/gen_walk_tree.py" "$TREE" "$FILES"
  touch "$TREE.done"
fi

# The system's C header folder: the last folder of the compiler's search list.
if [ ! -f "$HEADERS.done" ]; then
  INCLUDE=$(echo | ${CC:-cc} -xc -E -v - 2>&1 |
    sed -n '/^#include <...> search starts here:/,/^End of search list/p' | sed '1d;$d' | tail -1 | tr -d ' ')
  rm -rf "$HEADERS"
  cp -R "$INCLUDE" "$HEADERS"
  touch "$HEADERS.done"
fi

status=0
"$BUILD/bench/analyze_walk_bench" "$(command -v rg)" generated "$TREE" headers "$HEADERS" || status=1

# The Node.js tree: the same layout with a package.json, mostly JavaScript and
# TypeScript, its URLs drawn from a few hundred.
NODE_TREE="$DATA/node-$FILES"
if [ ! -f "$NODE_TREE.done" ]; then
  rm -rf "$NODE_TREE"
  python3 "$ROOT/bench/gen_walk_tree.py" "$NODE_TREE" "$FILES" node
  touch "$NODE_TREE.done"
fi
# A small Node.js project: a package.json, 80 sources, 19 tests.
SMALL="$DATA/node-small"
if [ ! -f "$SMALL.done" ]; then
  rm -rf "$SMALL"
  mkdir -p "$SMALL/src/lib" "$SMALL/test"
  printf '{"name": "shop", "engines": {"node": ">=18"}, "devDependencies": {"mocha": "^10.2.0"}}\n' \
    >"$SMALL/package.json"
  for i in $(seq 80); do
    printf 'const api = "https://svc%d.example.com/v1/items";\nmodule.exports = () => fetch(api);\n' $((i % 4)) \
      >"$SMALL/src/lib/m$i.js"
  done
  for i in $(seq 19); do
    printf 'const m = require("../src/lib/m%d");\ndescribe("m", () => it("runs", m));\n' "$i" >"$SMALL/test/m$i.test.js"
  done
  touch "$SMALL.done"
fi

work=$(mktemp -d)
cat >"$work/scenario.json" <<'JSON'
{"routes": [
  {"method": "GET", "path": "/reception/api/verifyURLs",
   "replies": [{"status": 200, "body": {"status": "success", "data": {"analyzed": [
     {"url": "https://svc1.example.com/v1/items", "hostName": "svc1.example.com",
      "isPrivate": false, "isInAccessible": false}]}}}]}
]}
JSON
start_fakeservice "$BUILD/tests/fakeservice/fakeservice" --scenario "$work/scenario.json"
mkdir "$work/run"
client="$BUILD/src/cindral"

now() { date +%s.%N; }
# timed NAME COMMAND...: appends the wall time in seconds to $work/NAME.t and
# the peak memory in KiB to $work/NAME.kib; the output goes to $work/NAME.out.
timed() {
  name=$1
  shift
  s=$(now)
  if ! (cd "$work/run" && /usr/bin/time -f %M -o "$work/rss" "$@" >"$work/$name.out" 2>&1); then
    echo "$name failed:" >&2
    tail -n 20 "$work/$name.out" >&2
    exit 1
  fi
  echo "$(now) - $s" | bc >>"$work/$name.t"
  tail -n1 "$work/rss" >>"$work/$name.kib"
}
ratio() { echo "scale=2; $1 / $2" | bc | sed 's/^\./0./'; }
verdict() { if [ "$(echo "$1 $2 $3" | bc)" = 1 ]; then echo met; else echo "NOT met"; fi; }
peak_mib() { sort -n "$work/$1.kib" | tail -n1 | awk '{printf "%.1f", $1 / 1024}'; }

# client_round LABEL DIR TARGET: the rounds on one tree; TARGET is the most
# "cindral analyze" / "rg --files" ratio the targets allow ("-": none).
client_round() {
  label=$1 dir=$2 target=$3
  rm -f "$work"/*.t "$work"/*.kib
  speed=$(parallel_speedup)
  loads=""
  for _ in $(seq "$ROUNDS"); do
    loads="$loads $(load_now)"
    timed rg rg --files "$dir"
    timed library "$BUILD/bench/analyze_walk_bench" --detect "$dir"
    timed cindral env HOME="$work/run" CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$service_port" \
      "$client" analyze -t "$dir" --hide-file-tree
  done
  loads="$loads $(load_now)"
  if ! grep -q "Primary Language *| JavaScript" "$work/cindral.out"; then
    echo "cindral analyze did not analyse $dir as a JavaScript project:" >&2
    cat "$work/cindral.out" >&2
    exit 1
  fi
  t_rg=$(median <"$work/rg.t")
  t_lib=$(median <"$work/library.t")
  t_client=$(median <"$work/cindral.t")
  echo "== cindral analyze, $label: $(wc -l <"$work/rg.out") files listed by rg; $speed; load per round:$loads"
  printf '  %-34s %7.3f s  peak %6s MiB\n' "rg --files" "$t_rg" "$(peak_mib rg)"
  printf '  %-34s %7.3f s  peak %6s MiB\n' "library (language detection)" "$t_lib" "$(peak_mib library)"
  printf '  %-34s %7.3f s  peak %6s MiB\n' "cindral analyze --hide-file-tree" "$t_client" "$(peak_mib cindral)"
  client_ratio=$(ratio "$t_client" "$t_rg")
  echo "  cindral / rg --files ${client_ratio}x, library / rg --files $(ratio "$t_lib" "$t_rg")x," \
    "cindral / library $(ratio "$t_client" "$t_lib")x (median of $ROUNDS rounds)"
  targets="peak < 128 MiB: $(verdict "$(sort -n "$work/cindral.kib" | tail -n1)" "<" 131072)"
  [ "$target" = - ] || targets="cindral / rg --files <= $target: $(verdict "$client_ratio" "<=" "$target"); $targets"
  echo "  targets: $targets"
}
client_round "Node.js tree of $FILES files" "$NODE_TREE" 2
client_round "Node.js project of 100 files" "$SMALL" -
exit "$status"

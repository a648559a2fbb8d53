#!/bin/sh
# Times the project archive three ways in one run, rounds interleaved, medians:
#  - zip: `zip -r -6 -q`, the peer;
#  - library: Archive called by archive_bench, one archive per process;
#  - cindral: the built client running a job against the stand-in service
#    (demo scenario, --no-track --preserve-payload); its archive stage is the
#    time between the run's log lines "Creating archive of target directory"
#    and "Zip file size", its peak memory comes from /usr/bin/time.
# on three projects: a copy of TREE (default: the folder holding the C
# library's stdio.h), a 2 MB project of 100 files and a project of five 100 MB
# files (two random, two base64 text, one log). Each prints the load average
# of every round, the machine's measured parallel speed-up, the three times,
# sizes and peaks, the ratios against the targets, whether the client's
# archive holds the same entries as the library's, and `unzip -tq` of both.
# Then the differential archive (kind 1) of the unchanged TREE copy against a
# digest made from it beforehand (nothing is written), against `xxhsum -H64`
# over the same files, in bytes per second.
# Targets, on an otherwise idle machine: on the TREE copy the client at least
# 8x faster than zip and within 1.2x of the library; on the small project no
# slower than zip; every archive no larger than zip's; the client's peak
# memory under 256 MB. Not part of the tests; needs zip, unzip and xxhsum.
# Usage: [ROUNDS=5] [JOBS=3] bench/archive.sh [TREE]
set -eu
. "$(dirname "$0")/common.sh"
ROUNDS=${ROUNDS:-5}
bench_build archive_bench speedup cindral fakeservice
lib="$BUILD/bench/archive_bench"
client="$BUILD/src/cindral"
TREE=${1:-$(dirname "$(echo '#include <stdio.h>' | ${CC:-cc} -E -x c - | grep -m1 -o '/[^"]*/stdio.h')")}

work=$(mktemp -d)
start_fakeservice "$BUILD/tests/fakeservice/fakeservice" --scenario "$ROOT/tests/fixtures/demo/scenario.json" \
  --blob-dir "$work/blobs"
mkdir "$work/run"

now() { date +%s.%N; }
field() { echo "$1" | awk -v k="$2" '$1 == k {print $2}'; }
ratio() { echo "scale=$3; $1 / $2" | bc | sed 's/^\./0./'; }
# verdict A OP B: "met" or "NOT met" for the comparison of two numbers.
verdict() { if [ "$(echo "$1 $2 $3" | bc)" = 1 ]; then echo met; else echo "NOT met"; fi; }
peer_zip() { rm -f "$work/peer.zip" && (cd "$1" && zip -r -6 -q "$work/peer.zip" .); }

# One job run of the client on project $1: the stage in $stage (seconds), the
# peak in $rss (KiB), the preserved archive moved to $work/cindral.zip.
run_client() {
  rm -rf "$1/.cindral" "$work/run/cindral-cli.log"
  if ! (cd "$work/run" && HOME="$work/run" CI=true CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$service_port" \
    /usr/bin/time -f %M -o "$work/rss" "$client" --user demo-user --key demo-key --target-directory "$1" \
    --no-track --preserve-payload >"$work/run.out" 2>&1); then
    cat "$work/run.out" >&2
    exit 1
  fi
  log="$work/run/cindral-cli.log"
  stage=$(echo "$(log_time "$log" "Zip file size") - $(log_time "$log" "Creating archive of target directory")" | bc)
  rss=$(tail -n1 "$work/rss")
  mv "$1"/cindral-code-*.zip "$work/cindral.zip"
  rm -rf "$1/.cindral"
}

# bench_project LABEL DIR MIN_SPEED MAX_LIBRARY: the rounds on one project;
# MIN_SPEED is the least zip / client ratio and MAX_LIBRARY the most client /
# library ratio the targets allow ("-": no target).
bench_project() {
  label=$1 dir=$2 min_speed=$3 max_lib=$4
  cp "$ROOT/tests/fixtures/demo/project/cindral.yaml" "$dir/"
  files=$(find "$dir" -type f | wc -l)
  mb=$(du -sm "$dir" | cut -f1)
  tar cf - -C "$dir" . >/dev/null  # read once, untimed
  speed=$(parallel_speedup)
  : >"$work/t.zip"
  : >"$work/t.lib"
  : >"$work/t.client"
  loads=""
  lib_peak=0
  client_peak=0
  for _ in $(seq "$ROUNDS"); do
    loads="$loads $(load_now)"
    s=$(now)
    peer_zip "$dir"
    echo "$(now) - $s" | bc >>"$work/t.zip"
    out=$("$lib" whole "$dir" 1)
    field "$out" seconds >>"$work/t.lib"
    [ "$(field "$out" peak_kib)" -gt "$lib_peak" ] && lib_peak=$(field "$out" peak_kib)
    mv "$(field "$out" path)" "$work/library.zip"
    run_client "$dir"
    echo "$stage" >>"$work/t.client"
    [ "$rss" -gt "$client_peak" ] && client_peak=$rss
  done
  loads="$loads $(load_now)"
  t_zip=$(median <"$work/t.zip")
  t_lib=$(median <"$work/t.lib")
  t_client=$(median <"$work/t.client")
  b_zip=$(stat -c %s "$work/peer.zip")
  b_lib=$(stat -c %s "$work/library.zip")
  b_client=$(stat -c %s "$work/cindral.zip")
  unzip -Z1 "$work/library.zip" >"$work/entries.library"
  unzip -Z1 "$work/cindral.zip" >"$work/entries.cindral"
  if cmp -s "$work/entries.library" "$work/entries.cindral"; then
    same="the same entries as the library's"
  else
    same="OTHER entries than the library's"
  fi
  echo "== $label: $files files, $mb MB; $speed; load per round:$loads"
  printf '  %-26s %8.3f s  %11s bytes\n' "zip -r -6" "$t_zip" "$b_zip"
  printf '  %-26s %8.3f s  %11s bytes  peak %4s MB\n' "library (Archive)" "$t_lib" "$b_lib" $((lib_peak / 1024))
  printf '  %-26s %8.3f s  %11s bytes  peak %4s MB  (%s)\n' "cindral, the job's stage" "$t_client" "$b_client" \
    $((client_peak / 1024)) "$same"
  speed_ratio=$(ratio "$t_zip" "$t_client" 2)
  lib_ratio=$(ratio "$t_client" "$t_lib" 2)
  size_ratio=$(ratio "$b_client" "$b_zip" 3)
  echo "  zip / cindral ${speed_ratio}x, cindral / library ${lib_ratio}x, size cindral / zip $size_ratio (median of $ROUNDS rounds)"
  targets="size <= zip: $(verdict "$b_client" "<=" "$b_zip"); peak < 256 MB: $(verdict "$client_peak" "<" 262144)"
  [ "$min_speed" = - ] || targets="zip / cindral >= $min_speed: $(verdict "$speed_ratio" ">=" "$min_speed"); $targets"
  [ "$max_lib" = - ] || targets="$targets; cindral / library <= $max_lib: $(verdict "$lib_ratio" "<=" "$max_lib")"
  echo "  targets: $targets"
  unzip -tq "$work/library.zip"
  unzip -tq "$work/cindral.zip"
  rm -f "$work/peer.zip" "$work/library.zip" "$work/cindral.zip" "$dir/cindral.yaml"
}

# The TREE copy: links dereferenced, so every tool sees plain files;
# unreadable ones left out.
mkdir "$work/tree"
cp -rL "$TREE"/. "$work/tree/" 2>/dev/null || true
bench_project "copy of $TREE" "$work/tree" 8 1.2

# A small Java project: 96 sources of 12 to 24 KB, a build file, two
# resources and a 250 KB library of random bytes; about 2 MB.
python3 - "$work/small" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(11)
words = ("public private static final class void return new int String List Map if else for while try catch "
         "throw import package this null true false").split()
def source(size):
    lines = []
    n = 0
    while n < size:
        line = "    " + " ".join(rng.choice(words) for _ in range(rng.randrange(4, 14))) + ";"
        lines.append(line)
        n += len(line) + 1
    return "\n".join(lines) + "\n"
for i in range(96):
    part = "main" if i % 4 else "test"
    folder = os.path.join(root, "src", part, "java", "com", "shop", f"m{i % 6}")
    os.makedirs(folder, exist_ok=True)
    name = f"C{i}Test.java" if part == "test" else f"C{i}.java"
    with open(os.path.join(folder, name), "w") as f:
        f.write(source(rng.randrange(12000, 24000)))
os.makedirs(os.path.join(root, "src", "main", "resources"), exist_ok=True)
os.makedirs(os.path.join(root, "lib"), exist_ok=True)
with open(os.path.join(root, "pom.xml"), "w") as f:
    f.write("<project>\n" + "".join(f"  <dependency><artifactId>a{i}</artifactId></dependency>\n" for i in range(80)) +
            "</project>\n")
for name in ("application.properties", "logback.xml"):
    with open(os.path.join(root, "src", "main", "resources", name), "w") as f:
        f.write(source(3000))
with open(os.path.join(root, "lib", "vendor.jar"), "wb") as f:
    f.write(bytes(rng.randrange(256) for _ in range(250000)))
PY
bench_project "a 2 MB Java project" "$work/small" 1 -

# Five files of 100 MB each.
mkdir "$work/large"
mb100=104857600
head -c $mb100 /dev/urandom >"$work/large/random1.bin"
head -c $mb100 /dev/urandom >"$work/large/random2.bin"
head -c 78643200 /dev/urandom | base64 -w 76 | head -c $mb100 >"$work/large/text1.txt"
head -c 78643200 /dev/urandom | base64 -w 76 | head -c $mb100 >"$work/large/text2.txt"
seq 1 2000000 | sed 's/.*/2024-05-01T10:00:00Z INFO worker-7 request & served in 12 ms/' | head -c $mb100 \
  >"$work/large/service.log"
ROUNDS=${LARGE_ROUNDS:-3} bench_project "five 100 MB files" "$work/large" - -
rm -rf "$work/large" "$work/small"

best_xx=""
for _ in 1 2 3; do
  s=$(now)
  (cd "$work/tree" && find . -type f -print0 | xargs -0 xxhsum -H64 >/dev/null 2>&1)
  t=$(echo "$(now) - $s" | bc)
  if [ -z "$best_xx" ] || [ "$(echo "$t < $best_xx" | bc)" = 1 ]; then best_xx=$t; fi
done
bytes=$(find "$work/tree" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
diff=$("$lib" diff "$work/tree" 3)
rm -f "$(field "$diff" path)"
ours_diff=$(field "$diff" seconds)
echo "== differential, unchanged copy of $TREE; load $(load_now)"
echo "  xxhsum -H64: ${best_xx}s, $(echo "scale=0; $bytes / $best_xx / 1048576" | bc) MB/s"
echo "  differential: ${ours_diff}s, $(echo "scale=0; $bytes / $ours_diff / 1048576" | bc) MB/s"
echo "  hash rate ratio (ours / xxhsum): $(ratio "$best_xx" "$ours_diff" 2)"

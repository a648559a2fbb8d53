#!/bin/sh
# The Maven reader and the Java analysis as a user meets them; see
# pom_reader_bench.cpp. A generated multi-module tree of 2,000 module POMs
# under one parent (20 properties, 30 managed and 20 declared dependencies
# each) and a local repository of 5,000 POMs: the reader's Parse on the root
# against "xmllint --noout" over the same POM files. Then "cindral analyze
# --hide-file-tree" on a Java tree of [files] files (default 200,000; the
# layout of analyze_walk.sh with pom.xml files) against "rg --files", host
# checks at the stand-in service, java and mvn fakes. Not part of the tests.
# Then Parse on a fan-out POM of 7.7 KB: ten levels of ten properties, each
# naming all ten of the next level, the version naming the first.
# Targets: Parse at most 3.0 x xmllint, peak memory under 256 MiB; the fan-out
# POM under 50 ms; analyze at most 2.5 x rg, and as many test files as rg lists
# names matching the Java test-path patterns.
# Usage: [JOBS=3] bench/pom_reader.sh [files]
set -eu
. "$(dirname "$0")/common.sh"
FILES=${1:-200000}

need_ripgrep
command -v xmllint >/dev/null 2>&1 || { echo "xmllint is needed (libxml2-utils)" >&2; exit 1; }
bench_build pom_reader_bench cindral fakeservice

DATA="$BUILD/pom_reader"
POMS="$DATA/poms"
TREE="$DATA/java-$FILES"
mkdir -p "$DATA"

if [ ! -f "$POMS.done" ]; then
  rm -rf "$POMS"
  python3 - "$POMS" <<'PY'
import os, sys
root = sys.argv[1]
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
def dep(g, a, v=None, scope=None):
    out = f"<dependency><groupId>{g}</groupId><artifactId>{a}</artifactId>"
    if v: out += f"<version>{v}</version>"
    if scope: out += f"<scope>{scope}</scope>"
    return out + "</dependency>"
REPO = 5000
# The local repository: a fifth of the libraries depend on two others.
for j in range(REPO):
    deps = ""
    if j < REPO // 5:
        deps = "<dependencies>" + dep("org.lib", f"lib{REPO // 5 + (j * 7) % (REPO - REPO // 5)}", "1.0") + \
               dep("org.lib", f"lib{REPO // 5 + (j * 13 + 1) % (REPO - REPO // 5)}", "1.0") + "</dependencies>"
    write(os.path.join(root, "repo", "org", "lib", f"lib{j}", "1.0", f"lib{j}-1.0.pom"),
          f'<?xml version="1.0" encoding="UTF-8"?>\n<project><groupId>org.lib</groupId><artifactId>lib{j}</artifactId>'
          f'<version>1.0</version><licenses><license><name>Apache-2.0</name></license></licenses>{deps}</project>\n')
props = "".join(f"<p{k}>v{k}</p{k}>" for k in range(18))
MODULES = 2000
modules = "".join(f"<module>m{i}</module>" for i in range(MODULES))
managed = "".join(dep("org.lib", f"lib{k}", "${p0}.0".replace("${p0}", "1")) for k in range(30))
write(os.path.join(root, "tree", "pom.xml"),
      '<?xml version="1.0" encoding="UTF-8"?>\n<project><groupId>org.bench</groupId><artifactId>parent</artifactId>'
      f'<version>1.0</version><properties>{props}<lib.version>1.0</lib.version>'
      '<maven.compiler.release>17</maven.compiler.release></properties>'
      f'<modules>{modules}</modules><dependencyManagement><dependencies>{managed}</dependencies>'
      '</dependencyManagement></project>\n')
for i in range(MODULES):
    own = "".join(f"<m{i}p{k}>x{k}</m{i}p{k}>" for k in range(19)) + "<mod.version>${lib.version}</mod.version>"
    mgd = "".join(dep("org.lib", f"lib{(i * 30 + k) % REPO}", "${mod.version}") for k in range(30))
    declared = "".join(dep("org.lib", f"lib{(i * 30 + k) % REPO}", scope="test" if k % 4 == 0 else None)
                       for k in range(20))
    write(os.path.join(root, "tree", f"m{i}", "pom.xml"),
          '<?xml version="1.0" encoding="UTF-8"?>\n<project><parent><groupId>org.bench</groupId>'
          '<artifactId>parent</artifactId><version>1.0</version></parent>'
          f'<artifactId>m{i}</artifactId><properties>{own}</properties>'
          f'<dependencyManagement><dependencies>{mgd}</dependencies></dependencyManagement>'
          f'<dependencies>{declared}</dependencies></project>\n')
PY
  touch "$POMS.done"
fi
FANOUT="$DATA/fanout/pom.xml"
if [ ! -f "$FANOUT" ]; then
  mkdir -p "$DATA/fanout"
  python3 - "$FANOUT" <<'PY'
import sys
props = ""
for level in range(10):
    for i in range(10):
        value = "".join("v" if level == 9 else f"${{p{level + 1}_{j}}}" for j in range(10))
        props += f"<p{level}_{i}>{value}</p{level}_{i}>"
with open(sys.argv[1], "w") as f:
    f.write("<project><groupId>g</groupId><artifactId>a</artifactId><version>${p0_0}</version>"
            f"<properties>{props}</properties></project>\n")
PY
fi
if [ ! -f "$TREE.done" ]; then
  rm -rf "$TREE"
  python3 "$ROOT/bench/gen_walk_tree.py" "$TREE" "$FILES" java
  touch "$TREE.done"
fi

work=$(mktemp -d)
mkdir -p "$work/bin" "$work/home/.m2" "$work/run"
printf '<settings><localRepository>%s</localRepository></settings>\n' "$POMS/repo" >"$work/home/.m2/settings.xml"
find "$POMS/tree" "$POMS/repo" -name '*.pom' -o -name pom.xml | sort >"$work/poms.txt"
cat >"$work/bin/java" <<'SH'
#!/bin/sh
printf 'openjdk version "17.0.9" 2023-10-17\n' >&2
SH
cat >"$work/bin/mvn" <<'SH'
#!/bin/sh
printf 'Apache Maven 3.9.6\n'
SH
chmod +x "$work/bin/java" "$work/bin/mvn"
cat >"$work/scenario.json" <<'JSON'
{"routes": [{"method": "GET", "path": "/reception/api/verifyURLs",
             "replies": [{"status": 200, "body": {"status": "success", "data": {"analyzed": []}}}]}]}
JSON
start_fakeservice "$BUILD/tests/fakeservice/fakeservice" --scenario "$work/scenario.json"
cd "$work/run"
PATH="$work/bin:$PATH" HOME="$work/home" CI=true \
  CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$service_port" \
  "$BUILD/bench/pom_reader_bench" "$(command -v xmllint)" "$work/poms.txt" "$POMS/tree/pom.xml" \
  "$BUILD/src/cindral" "$(command -v rg)" "$TREE" "$FANOUT"

#!/bin/sh
# Times "cindral analyze --hide-file-tree" on a generated C# tree of [files]
# files (default 200,000: 2,000 projects with bin/, obj/ and test files)
# against "rg --files --no-ignore --hidden", and the analyser's project-file
# search against "find -name"; see analyze_csharp_bench.cpp. Host checks go to
# the stand-in service; dotnet is a fake. Not part of the tests. Targets:
# analyze at most 2.5 x rg, the search at most 1.5 x find, and as many test
# files as rg lists names ending in Test.cs or Tests.cs.
set -eu
. "$(dirname "$0")/common.sh"
FILES=${1:-200000}

need_ripgrep
bench_build analyze_csharp_bench cindral
# The stand-in only answers the host checks; any build of it will do.
FAKE=${FAKE:-}
for candidate in "$ROOT/build/release/tests/fakeservice/fakeservice" "$ROOT/build/ci/tests/fakeservice/fakeservice"; do
  [ -z "$FAKE" ] && [ -x "$candidate" ] && FAKE=$candidate
done
if [ -z "$FAKE" ]; then
  (cd "$ROOT" && cmake --preset release >/dev/null && cmake --build --preset release --target fakeservice >/dev/null)
  FAKE="$ROOT/build/release/tests/fakeservice/fakeservice"
fi

DATA="$BUILD/analyze_csharp"
TREE="$DATA/tree-$FILES"
mkdir -p "$DATA"

# The generated tree, made once (the marker sits beside it, not in it).
if [ ! -f "$TREE.done" ]; then
  rm -rf "$TREE"
  python3 - "$TREE" "$FILES" <<'PY'
import os, sys
root, total = sys.argv[1], int(sys.argv[2])
projects = 2000
per = max(total // projects, 8)
os.makedirs(root, exist_ok=True)
def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
write(os.path.join(root, "Big.sln"), "Microsoft Visual Studio Solution File, Format Version 12.00\n")
write(os.path.join(root, "Directory.Packages.props"),
      '<Project><ItemGroup><PackageVersion Include="NUnit3TestAdapter" Version="4.5.0" />'
      '<PackageVersion Include="ExtentReports" Version="5.0.1" /></ItemGroup></Project>\n')
count = 2
for p in range(projects):
    test = p % 2 == 1
    folder = os.path.join(root, "tests" if test else "src", f"P{p}{'.Tests' if test else ''}")
    refs = '<PackageReference Include="NUnit3TestAdapter" /><PackageReference Include="ExtentReports" />' if test else ""
    write(os.path.join(folder, f"P{p}.csproj"),
          f'<Project Sdk="Microsoft.NET.Sdk"><ItemGroup>{refs}</ItemGroup></Project>\n')
    count += 1
    for i in range(per - 1):
        if count >= total:
            break
        r = i % 10
        if r < 4:
            name = f"C{i}Tests.cs" if test and r == 0 else (f"C{i}Test.cs" if test and r == 1 else f"C{i}.cs")
            body = f"namespace P{p};\npublic class C{i} {{ public int V() => {i}; }}\n"
            if i == 0 and p % 20 == 0:
                body += f'// see https://svc{p % 50}.example.com/api/v1\n'
            write(os.path.join(folder, name), body)
        elif r < 7:
            write(os.path.join(folder, "bin", "Debug", "net8.0", f"Lib{i}.dll"), "MZ\0\0")
        else:
            write(os.path.join(folder, "obj", f"project{i}.assets.json"), "{}\n")
        count += 1
PY
  touch "$TREE.done"
fi

work=$(mktemp -d)
mkdir -p "$work/bin" "$work/home"
cat >"$work/bin/dotnet" <<'SH'
#!/bin/sh
case "$1" in
  --version) printf '8.0.101\r\n' ;;
  nuget) printf 'NuGet Command Line\n6.8.0.122\n' ;;
esac
SH
chmod +x "$work/bin/dotnet"
cat >"$work/scenario.json" <<'JSON'
{"routes": [{"method": "GET", "path": "/reception/api/verifyURLs",
             "replies": [{"status": 200, "body": {"status": "success", "data": {"analyzed": []}}}]}]}
JSON
start_fakeservice "$FAKE" --scenario "$work/scenario.json"
cd "$work"
PATH="$work/bin:$PATH" HOME="$work/home" CI=true \
  CINDRAL_TEST_SERVICE_URL="http://127.0.0.1:$service_port" \
  "$BUILD/bench/analyze_csharp_bench" "$BUILD/src/cindral" "$(command -v rg)" "$TREE"

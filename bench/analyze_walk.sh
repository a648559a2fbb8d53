#!/bin/sh
# Times language detection against ripgrep on a generated tree of [files]
# files (default 200,000) and on a copy of the system's C headers; see
# analyze_walk_bench.cpp. Not part of the tests. Targets: detection at most
# 2.0 x "rg --files" on the generated tree with every core busy, at most
# 2.0 x "rg --count-matches" on the headers, peak memory under 128 MiB.
# Fails when the walk saw another number of files than "rg --files" listed.
set -eu
. "$(dirname "$0")/common.sh"
FILES=${1:-200000}

need_ripgrep
bench_build analyze_walk_bench

DATA="$BUILD/analyze_walk"
TREE="$DATA/tree-$FILES"
HEADERS="$DATA/headers"
mkdir -p "$DATA"

# The generated tree, made once (the marker sits beside it, not in it).
if [ ! -f "$TREE.done" ]; then
  rm -rf "$TREE"
  python3 - "$TREE" "$FILES" <<'PY'
import os, random, sys
root, total = sys.argv[1], int(sys.argv[2])
rng = random.Random(7)
folders = []
for a in range(20):
    for b in range(10):
        for c in range(10):
            folders.append(f"m{a}/p{b}/s{c}")
folders += ["build/out", "node_modules/lib/dist", "docs/guide", ".config/tools"]
for f in folders:
    os.makedirs(os.path.join(root, f), exist_ok=True)
with open(os.path.join(root, ".gitignore"), "w") as f:
    f.write("build/\n*.log\n")
words = "alpha beta gamma delta value result index count name path item list map node tree".split()
kinds = [".java", ".js", ".ts", ".py", ".cs", ".groovy", ".go", ".rb", ".md", ".png", ".json", ".xml", ".log",
         ".txt", ""]
def body(i, ext):
    if ext == ".png":
        return b"\x89PNG\r\n\x1a\n\x00\x00" + bytes(rng.randrange(256) for _ in range(200))
    lines = []
    for _ in range(rng.randrange(5, 60)):
        lines.append(" ".join(rng.choice(words) for _ in range(rng.randrange(3, 12))))
    if i % 3 == 0:
        lines.insert(rng.randrange(len(lines)), f'  url = "https://svc{i % 97}.example.com:8443/api/v{i % 5}/items?id={i}"')
    return ("\n".join(lines) + "\n").encode()
for i in range(total - 1):
    folder = folders[i % len(folders)]
    r = i % 50
    if r == 0:
        name = f".hidden{i}"
        data = b"x=1\n"
    elif r == 1:
        name = f"empty{i}.java"
        data = b""
    else:
        ext = kinds[i % len(kinds)]
        name = f"f{i}{ext}"
        if ext == ".java" and i % 7 == 0:
            name = f"F{i}Test.java"
        data = body(i, ext)
    with open(os.path.join(root, folder, name), "wb") as f:
        f.write(data)
PY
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

"$BUILD/bench/analyze_walk_bench" "$(command -v rg)" generated "$TREE" headers "$HEADERS"

#!/usr/bin/env python3
"""Writes a project tree of TOTAL files for the analyzer benchmarks.

    gen_walk_tree.py ROOT TOTAL [mixed|node|java]

mixed (the default): 2,004 folders, a ".gitignore" that drops build/ and *.log,
files of a dozen languages in equal shares, every third text file holding a
URL of its own, hidden and empty files, a vendored node_modules folder.

node: the same layout as a Node.js project: a package.json at the root, four
in five source files JavaScript or TypeScript, and URLs drawn from a few
hundred, as a large project mentions the same services again and again.

java: the same number of folders as a Maven build of 20 modules (a pom.xml at
the root and in each module, src/main/java and src/test/java below), four in
five files Java sources.
"""
import json
import os
import random
import sys


def main(root, total, kind):
    node = kind == "node"
    java = kind == "java"
    rng = random.Random(7)
    folders = []
    for a in range(20):
        for b in range(10):
            for c in range(10):
                if java:
                    folders.append(f"m{a}/src/{'test' if c % 2 else 'main'}/java/p{b}/s{c}")
                else:
                    folders.append(f"m{a}/p{b}/s{c}")
    folders += ["build/out", "node_modules/lib/dist", "docs/guide", ".config/tools"]
    for f in folders:
        os.makedirs(os.path.join(root, f), exist_ok=True)
    with open(os.path.join(root, ".gitignore"), "w") as f:
        f.write("build/\n*.log\n")
    if node:
        with open(os.path.join(root, "package.json"), "w") as f:
            json.dump({"name": "walk-bench", "version": "1.0.0", "engines": {"node": ">=18"},
                       "devDependencies": {"jest": "^29.7.0", "mocha": "^10.2.0", "jest-junit": "^16.0.0"}},
                      f, indent=2)
    words = "alpha beta gamma delta value result index count name path item list map node tree".split()
    kinds = [".java", ".js", ".ts", ".py", ".cs", ".groovy", ".go", ".rb", ".md", ".png", ".json", ".xml", ".log",
             ".txt", ""]
    if java:
        kinds = [".java", ".java", ".java", ".java", ".java", ".java", ".java", ".java", ".java", ".java", ".java",
                 ".java", ".groovy", ".md", ".png", ".xml", ".properties", ".json", ".log", ""]
        modules = "".join(f"<module>m{a}</module>" for a in range(20))
        with open(os.path.join(root, "pom.xml"), "w") as f:
            f.write('<project><groupId>org.bench</groupId><artifactId>walk</artifactId><version>1.0</version>'
                    '<properties><maven.compiler.release>17</maven.compiler.release></properties>'
                    f'<modules>{modules}</modules><dependencies><dependency><groupId>org.junit.jupiter</groupId>'
                    '<artifactId>junit-jupiter-api</artifactId><version>5.10.0</version><scope>test</scope>'
                    '</dependency></dependencies></project>\n')
        for a in range(20):
            with open(os.path.join(root, f"m{a}", "pom.xml"), "w") as f:
                f.write('<project><parent><groupId>org.bench</groupId><artifactId>walk</artifactId>'
                        f'<version>1.0</version></parent><artifactId>m{a}</artifactId></project>\n')
    if node:
        kinds = [".js", ".ts", ".js", ".ts", ".js", ".ts", ".js", ".ts", ".java", ".py", ".md", ".png", ".json",
                 ".log", ""]

    def url(i):
        if node:
            return f"https://svc{i % 97}.example.com:8443/api/v{i % 5}/items"
        return f"https://svc{i % 97}.example.com:8443/api/v{i % 5}/items?id={i}"

    def body(i, ext):
        if ext == ".png":
            return b"\x89PNG\r\n\x1a\n\x00\x00" + bytes(rng.randrange(256) for _ in range(200))
        lines = []
        for _ in range(rng.randrange(5, 60)):
            lines.append(" ".join(rng.choice(words) for _ in range(rng.randrange(3, 12))))
        if i % 3 == 0:
            lines.insert(rng.randrange(len(lines)), f'  url = "{url(i)}"')
        return ("\n".join(lines) + "\n").encode()

    for i in range(total - (2 if node else 22 if java else 1)):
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
            if node and ext == ".js" and i % 11 == 0:
                name = f"f{i}.test.js"
            data = body(i, ext)
        with open(os.path.join(root, folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else "mixed")

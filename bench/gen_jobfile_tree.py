#!/usr/bin/env python3
"""Writes a project tree for the job-file list benchmark.

    gen_jobfile_tree.py ROOT

60,000 files in 6,000 folders (a vendored "node_modules" subtree and a ".git"
folder among them); 300 of the files are YAML, 30 of those job files of
version "0.3", the others other versions or other YAML.
"""
import os
import random
import sys


def main(root):
    rng = random.Random(11)
    folders = []
    for a in range(30):
        for b in range(10):
            for c in range(10):
                folders.append(f"src{a}/pkg{b}/mod{c}")
    for a in range(30):
        for b in range(10):
            for c in range(10):
                folders.append(f"node_modules/lib{a}/dist{b}/part{c}")
    folders = folders[:5990] + [f".git/objects/{i:02x}" for i in range(10)]
    for f in folders:
        os.makedirs(os.path.join(root, f), exist_ok=True)
    yaml_slots = set(rng.sample(range(60000), 300))
    job_slots = set(rng.sample(sorted(yaml_slots), 30))
    kinds = [".js", ".ts", ".java", ".json", ".md", ".txt", ".map", ""]
    for i in range(60000):
        folder = folders[i % len(folders)]
        if i in yaml_slots:
            ext = ".yml" if i % 3 == 0 else ".yaml"
            if i in job_slots:
                text = f'version: "0.3"\nrunson: linux\nconcurrency: {1 + i % 5}\npre:\n  - npm ci\n'
            elif i % 2 == 0:
                text = f'version: "0.1"\nrunson: linux\ntestSuites:\n  - npm test -- {i}\n'
            else:
                text = "name: ci\non: [push]\njobs:\n  build:\n    runs-on: ubuntu-latest\n"
            name = f"f{i}{ext}"
        else:
            text = f"// file {i}\n" + "x" * rng.randint(0, 400) + "\n"
            name = f"f{i}{rng.choice(kinds)}"
        with open(os.path.join(root, folder, name), "w") as out:
            out.write(text)


if __name__ == "__main__":
    main(sys.argv[1])

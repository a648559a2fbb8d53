#!/usr/bin/env python3
"""Writes a discovered test tree of about 100,000 nodes, laid out as discovery
writes it: 50 packages of 40 file classes of 49 file methods each. Every fifth
method name holds "Login", the others "Cart"; every method is annotated Test and
every seventh also Smoke."""
import json
import sys
import uuid


def node(children, file, request_id, name, annotations, type_):
    n = {"children": children}
    if file:
        n["file"] = file
    n["requestId"] = request_id
    n["name"] = name
    n["annotations"] = annotations
    n["type"] = type_
    n["test_framework"] = "junit"
    n["runson"] = None
    return n


def main(path):
    rng = uuid.UUID(int=0x5EED)
    roots = []
    counter = 0
    for p in range(50):
        classes = []
        for c in range(40):
            file = f"src/test/java/com/shop/p{p}/C{c}Test.java"
            methods = []
            for m in range(49):
                counter += 1
                kind = "Login" if m % 5 == 0 else "Cart"
                annotations = [{"annotation_name": "Test", "annotation_args": None}]
                if counter % 7 == 0:
                    annotations.append({"annotation_name": "Smoke", "annotation_args": None})
                methods.append(node(None, file, f"m{counter:06d}", f"test{kind}P{p}C{c}M{m}", annotations, "fileMethod"))
            classes.append(node(methods, file, f"c{p:02d}{c:02d}", f"C{c}Test", None, "fileClass"))
        request_id = str(uuid.UUID(int=(rng.int * (p + 1)) % (1 << 128)))
        roots.append(node(classes, "", request_id, f"com.shop.p{p}", None, "package"))
    with open(path, "w") as out:
        json.dump(roots, out, indent=2)


if __name__ == "__main__":
    main(sys.argv[1])

#!/usr/bin/env python3
"""Writes a discovered test tree of about 100,000 nodes, laid out as discovery
writes it: 50 packages of 40 file classes of 49 file methods each. Every fifth
method name holds "Login", the others "Cart"; every method is annotated Test and
every seventh also Smoke.

With --small it writes 15 such packages (29,400 methods) on one line, about
8 MB, for bursts of many filters at once; with --large 200 of them, about
107 MB, for filters that take most of a server's memory budget.

With --engine it writes instead the tree in the form the parser engine gives
it (about 100 MB): 100 packages of 46 classes of 50 test functions each, each
function runnable or not and on one OS, every fifth listed in a test of one
of 10 TestNG suites, which stand as top-level "suite" nodes of 5 tests each; one line, as the engine writes it.

  gen_test_tree.py [--small | --large | --engine] <path>"""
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


def main(path, packages=50, indent=2):
    rng = uuid.UUID(int=0x5EED)
    roots = []
    counter = 0
    for p in range(packages):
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
        json.dump(roots, out, indent=indent)


def engine_node(children, file, request_id, name, type_, runson, **extra):
    n = {"children": children, "file": file, "requestId": request_id, "name": name,
         "annotations": None, "type": type_, "test_framework": "testng"}
    n.update(extra)
    n["runson"] = runson
    return n


def engine(path, packages=100, classes=46, methods=50, suites=10, suite_tests=5):
    linux = [{"os": "linux", "browser": "chrome", "version": "latest"}]
    roots = []
    counter = 0
    for p in range(packages):
        class_nodes = []
        for c in range(classes):
            file = f"src/test/java/com/shop/p{p}/C{c}Test.java"
            functions = []
            for m in range(methods):
                counter += 1
                kind = "Login" if m % 5 == 1 else "Cart"
                extra = {}
                if counter % 5 == 0:
                    k = counter // 5
                    extra["suites"] = [{"file": f"suites/s{k % suites}.xml", "testName": f"T{k % suite_tests}",
                                        "suiteName": f"Suite{k % suites}"}]
                extra["enabled"] = True
                extra["runnable"] = counter % 11 != 0
                fn = engine_node(None, file, f"m{counter:06d}", f"test{kind}P{p}C{c}M{m}", "test_function",
                                 linux, **extra)
                fn["annotations"] = [{"annotation_name": "Test", "annotation_args": [
                    {"name": "description", "value": f"checks {kind.lower()} case {m}"}]}]
                functions.append(fn)
            class_nodes.append(engine_node(functions, file, f"c{p:03d}{c:02d}", f"C{c}Test", "class", linux,
                                           runnable=True))
        roots.append(engine_node(class_nodes, "", f"p{p:03d}", f"com.shop.p{p}", "package", None))
    for k in range(suites):
        tests = [engine_node(None, f"suites/s{k}.xml", f"s{k}t{t}", f"T{t}", "test_function", None)
                 for t in range(suite_tests)]
        roots.append(engine_node(tests, f"suites/s{k}.xml", f"s{k}", f"Suite{k}", "suite", None))
    with open(path, "w") as out:
        json.dump(roots, out)


if __name__ == "__main__":
    if sys.argv[1] == "--engine":
        engine(sys.argv[2])
    elif sys.argv[1] == "--small":
        main(sys.argv[2], packages=15, indent=None)
    elif sys.argv[1] == "--large":
        main(sys.argv[2], packages=200, indent=None)
    else:
        main(sys.argv[1])

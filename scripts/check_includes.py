#!/usr/bin/env python3
"""Checks the include structure of src/.

Usage: check_includes.py SRC_DIR LAYER...   (layers from the lowest up)

A file may include headers of its own layer folder and of the layers below it
only. A module is a header with its source file (a/b.h and a/b.cpp); no module
may reach itself through the includes of its files. Prints each violation and
exits 1 if there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def modules(src):
    """Maps module name (path below src without extension) to the included paths."""
    found = {}
    for folder, _, names in os.walk(src):
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            module = os.path.splitext(os.path.relpath(path, src))[0].replace(os.sep, "/")
            with open(path, encoding="utf-8") as text:
                found.setdefault(module, set()).update(INCLUDE.findall(text.read()))
    return found


def layer_faults(graph, layers):
    rank = {layer: i for i, layer in enumerate(layers)}
    faults = []
    for module, includes in sorted(graph.items()):
        own = module.split("/")[0]
        if own not in rank:
            faults.append(f"{module}: folder {own} is no layer")
            continue
        for include in sorted(includes):
            target = include.split("/")[0]
            if target not in rank:
                faults.append(f"{module}: includes {include} outside the layers")
            elif rank[target] > rank[own]:
                faults.append(f"{module}: includes {include} from the higher layer {target}")
    return faults


def circle_faults(graph):
    edges = {}
    for module, includes in graph.items():
        targets = {os.path.splitext(include)[0] for include in includes}
        edges[module] = sorted(t for t in targets if t != module and t in graph)
    faults = []
    state = {}  # 1 while on the path, 2 once done
    path = []

    def visit(module):
        state[module] = 1
        path.append(module)
        for target in edges[module]:
            if state.get(target) == 1:
                faults.append("include circle: " + " -> ".join(path[path.index(target):] + [target]))
            elif target not in state:
                visit(target)
        path.pop()
        state[module] = 2

    for module in sorted(edges):
        if module not in state:
            visit(module)
    return faults


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    graph = modules(argv[1])
    faults = layer_faults(graph, argv[2:]) + circle_faults(graph)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

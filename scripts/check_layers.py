#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder that lies above its own.

The order is src/LAYERS, lowest first. A quoted include names a folder by
its path; the longest folder in the order that prefixes the included path
is the one it belongs to. Folders absent from the order (the generated
schemas) are below every layer. Usage: check_layers.py <src dir>.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def read_order(src):
    order = []
    with open(os.path.join(src, "LAYERS")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                order.append(line)
    return order


def layer_of(path, order):
    """The index of the deepest listed folder holding `path`, or None."""
    best = None
    for i, folder in enumerate(order):
        if path.startswith(folder + "/"):
            if best is None or len(folder) > len(order[best]):
                best = i
    return best


def violations(src, order):
    found = []
    unlisted = set()
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cc", ".inc")):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src)
            own = layer_of(rel, order)
            if own is None:
                unlisted.add(os.path.dirname(rel))
                continue
            with open(full, errors="replace") as f:
                for number, text in enumerate(f, 1):
                    m = INCLUDE.match(text)
                    if not m:
                        continue
                    target = layer_of(m.group(1), order)
                    if target is not None and target > own:
                        found.append("%s:%d: %s (layer %s) includes %s (layer %s)"
                                     % (rel, number, rel, order[own],
                                        m.group(1), order[target]))
    for folder in sorted(unlisted):
        found.append("%s: folder is not in LAYERS" % folder)
    return found


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "src"
    found = violations(src, read_order(src))
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

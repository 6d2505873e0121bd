#!/usr/bin/env python3
"""Fails when the modules of src/ include each other in a circle.

A module is a header and its source file of the same name in one folder (either may be missing);
module A depends on module B when A's header or source includes B's header. Prints every circle
(every strongly connected set of more than one module) and exits 1; exits 0 when there is none.
Usage: module_cycles.py SRC_DIR
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def modules(src):
    deps = {}
    for folder, _, files in os.walk(src):
        for name in files:
            stem, ext = os.path.splitext(name)
            if ext not in ('.h', '.cpp'):
                continue
            module = os.path.relpath(os.path.join(folder, stem), src)
            with open(os.path.join(folder, name), encoding='utf-8', errors='replace') as f:
                text = f.read()
            found = deps.setdefault(module, set())
            for header in INCLUDE.findall(text):
                other = os.path.splitext(header)[0]
                if other != module:
                    found.add(other)
    return {m: {d for d in ds if d in deps} for m, ds in deps.items()}


def circles(deps):
    # Tarjan's strongly connected components, iteratively.
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]
    for root in sorted(deps):
        if root in index:
            continue
        work = [(root, iter(sorted(deps[root])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(deps[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    result.append(sorted(component))
    return result


def main():
    found = circles(modules(sys.argv[1]))
    for component in found:
        print('modules in a circle: ' + ', '.join(component))
    print('%d passed, %d failed' % (0 if found else 1, 1 if found else 0))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())

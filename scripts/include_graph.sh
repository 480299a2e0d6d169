#!/usr/bin/env bash
# The include graph of driver/src by folder, checked against the floors of the road of a
# bill: boundaries (server, ws_client) -> the calls both make (calls) -> device jobs ->
# command sequences -> protocol -> JSON forms -> records, configuration, logging, runtime ->
# base (text, hooks).
# An include may only point to a lower floor (or within its own folder); a boundary never
# includes another boundary; no two files include each other, directly or round about.
# Prints the folder graph, then every edge that breaks a rule; exits 1 if there is one.
# Usage: scripts/include_graph.sh [--check]   (--check: the verdict only, no graph)
set -euo pipefail
cd "$(dirname "$0")/.."

exec python3 - "$@" <<'PY'
import os, re, sys

ROOT = "driver/src"
# Lower numbers are lower floors; a folder not listed here has no place yet and fails.
FLOORS = {
    "text": 0, "hooks": 0,
    "records": 1, "config": 1, "logging": 1, "runtime": 1,
    "json": 2,
    "driver/protocol": 3,
    "driver/commands": 4,
    "driver": 5,
    "calls": 6,  # below both boundaries; server/http shares the floor: neither includes the other
    "server/http": 6,
    "server/handlers": 7,
    "server": 8, "ws_client": 8,
    ".": 9,  # main.cpp and the service's start
}
BOUNDARIES = ("server", "ws_client")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

def boundary(folder):
    for name in BOUNDARIES:
        if folder == name or folder.startswith(name + "/"):
            return name
    return None

files = {}
for dirpath, _, names in os.walk(ROOT):
    for name in names:
        if name.endswith((".hpp", ".cpp")):
            path = os.path.relpath(os.path.join(dirpath, name), ROOT)
            with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                files[path] = [m.group(1) for m in map(INCLUDE.match, f) if m]

problems, folder_edges = [], {}
for path, includes in sorted(files.items()):
    source = os.path.dirname(path) or "."
    if source not in FLOORS:
        problems.append(f"no floor for folder {source} ({path})")
        continue
    for target_file in includes:
        if target_file not in files:
            problems.append(f"unknown include {path} -> {target_file}")
            continue
        target = os.path.dirname(target_file) or "."
        if target == source:
            continue
        folder_edges[(source, target)] = folder_edges.get((source, target), 0) + 1
        if target not in FLOORS:
            continue  # reported as a folder of its own
        if FLOORS[target] >= FLOORS[source]:
            problems.append(f"upward {path} -> {target_file} "
                            f"(floor {FLOORS[source]} {source} -> floor {FLOORS[target]} {target})")
        elif boundary(source) and boundary(target) and boundary(source) != boundary(target):
            problems.append(f"boundary {path} -> {target_file} ({source} -> {target})")

# Cycles between files: a depth-first walk that meets a file still on its path.
state, stack = {}, []
def walk(path):
    state[path] = "open"
    stack.append(path)
    for target in files.get(path, []):
        if target not in files:
            continue
        if state.get(target) == "open":
            cycle = stack[stack.index(target):] + [target]
            problems.append("cycle " + " -> ".join(cycle))
        elif target not in state:
            walk(target)
    stack.pop()
    state[path] = "done"
for path in sorted(files):
    if path not in state:
        walk(path)

if "--check" not in sys.argv[1:]:
    print("floor  folder -> the folders it includes (number of include lines)")
    for folder in sorted(FLOORS, key=lambda f: (-FLOORS[f], f)):
        targets = sorted((t for (s, t) in folder_edges if s == folder),
                         key=lambda t: (-FLOORS.get(t, -1), t))
        shown = ", ".join(f"{t} ({folder_edges[(folder, t)]})" for t in targets) or "-"
        print(f"{FLOORS[folder]:>5}  {folder} -> {shown}")
for problem in problems:
    print(problem)
if problems:
    print(f"include graph: {len(problems)} problem(s)")
    sys.exit(1)
print(f"include graph: {len(files)} files, {len(folder_edges)} folder edges, none upward")
PY

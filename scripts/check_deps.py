#!/usr/bin/env python3
"""Fails when a build tree used a system file that the purpose's package list does not install.

Usage: scripts/check_deps.py PURPOSE TREE [TARGET...]

PURPOSE is a list of scripts/deps.sh (build, test or bench). What the tree used:
  - the files its configure step read (CMake's package configuration files, the modules of
    CMake itself, the pkg-config files of every pkg_check_modules module and what they require)
    and the programs that its rules run (compiler, archiver, cmake, ninja) and pkg-config;
  - for each executable built (or for the TARGETs given): the headers of its objects, as
    ninja's deps log recorded them, the system files among its build inputs (libraries, the
    TLS bundle) and every file its link reads, as the linker reports it when the link is
    replayed with the tree's own command minus the project's objects;
  - for a tree with process tests: the python modules that the test scripts import and the
    programs that the suite starts.
With TARGETs given the configure step and the suite are left out: they belong to the whole
tree. Each system file is mapped to its package with dpkg -S; a package passes when it is in
the purpose's list, is a dependency (Depends, Pre-Depends, recursively) of one, or belongs
to the essential set that every Debian system has. A file that no package owns fails too.
"""

import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Programs that the tests start by name (besides the interpreter that ctest runs).
SUITE_PROGRAMS = ["curl", "openssl", "umockdev-wrapper", "chromium"]
# Files that the system makes from a package's files rather than shipping them.
GENERATED = {"/etc/ssl/certs/ca-certificates.crt": "ca-certificates"}
# The configure cache's record of the tools that configuring runs.
TOOL_ENTRIES = ["CMAKE_COMMAND", "PKG_CONFIG_EXECUTABLE"]
PKG_CONFIG_KEYWORDS = {"REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH",
                       "NO_CMAKE_ENVIRONMENT_PATH"}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def ninja(tree, *args):
    done = run(["ninja", "-C", tree, *args])
    if done.returncode != 0:
        sys.exit(f"check_deps: ninja {' '.join(args)} failed: {done.stderr.strip()}")
    return done.stdout.splitlines()


# --- what the tree used --------------------------------------------------------------------

def read_cache(tree):
    entries = {}
    with open(os.path.join(tree, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"^([^#/][^:=]*):[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                entries[m.group(1)] = m.group(2)
    return entries


def pkg_config_files(cache):
    """The .pc files of the modules that pkg_check_modules found, with what they require."""
    tool = cache.get("PKG_CONFIG_EXECUTABLE", "pkg-config")
    todo = []
    for key, value in cache.items():
        m = re.match(r"^__pkg_config_arguments_(.+)$", key)
        if m and cache.get(f"{m.group(1)}_FOUND") == "1":
            todo += [re.split(r"[<>=]", item)[0].strip() for item in value.split(";")
                     if item and item not in PKG_CONFIG_KEYWORDS]
    seen, files = set(), set()
    while todo:
        module = todo.pop()
        if not module or module in seen:
            continue
        seen.add(module)
        path = run([tool, "--path", module]).stdout.strip()
        if path:
            files.add(path)
        for flag in ("--print-requires", "--print-requires-private"):
            todo += [line.split()[0] for line in run([tool, flag, module]).stdout.splitlines()
                     if line.strip()]
    return files


def build_tools(tree):
    """The programs that the tree's build rules run (compiler, archiver, cmake, ninja)."""
    tools = set()
    with open(os.path.join(tree, "CMakeFiles", "rules.ninja"), encoding="utf-8") as f:
        for line in f:
            command = line.strip()
            if command.startswith("command = "):
                tools.update(word for word in command[len("command = "):].split()
                             if word.startswith("/") and os.access(word, os.X_OK))
    return tools


def executables(tree):
    names = [line.split(":")[0] for line in ninja(tree, "-t", "targets", "all")
             if ": CXX_EXECUTABLE_LINKER__" in line]
    return [n for n in names if os.path.exists(os.path.join(tree, n))]


def link_command(tree, target):
    lines = ninja(tree, "-t", "commands", "-s", target)
    for part in lines[-1].split(" && ") if lines else []:
        if " -o " in part:
            return shlex.split(part)
    return None


def link_inputs(tree, targets, project_dirs):
    """Every file the links of the targets read, from the linker's own trace."""
    replays = set()
    for target in targets:
        args = link_command(tree, target)
        if not args:
            continue
        kept, skip = [], False
        for arg in args:
            if skip:
                skip = False
                continue
            if arg == "-o":
                skip = True
            elif arg.startswith("-") or (os.path.isabs(arg) and not in_project(arg, project_dirs)):
                kept.append(arg)
            elif not os.path.isabs(arg) and arg == args[0]:
                kept.append(arg)
        replays.add(tuple(kept))
    files = set()
    with tempfile.TemporaryDirectory() as scratch:
        for args in replays:
            done = run([*args, "-Wl,--trace", "-Wl,--unresolved-symbols=ignore-all", "-o",
                        os.path.join(scratch, "a.out")], cwd=tree)
            if done.returncode != 0:
                sys.exit(f"check_deps: replaying a link failed:\n{done.stderr}")
            for line in (done.stdout + done.stderr).splitlines():
                line = line.strip()
                if line.startswith("/") and os.path.isfile(line):
                    files.add(line)
    return files


def header_deps(tree, objects):
    files = set()
    for line in ninja(tree, "-t", "deps", *objects):
        if line.startswith(" "):
            files.add(line.strip())
    return files


def suite_files(tree):
    """Interpreters and modules of the process tests, and the programs the suite starts."""
    done = run(["ctest", "--test-dir", tree, "--show-only=json-v1"])
    if done.returncode != 0:
        return set(), []
    files, missing = set(), []
    for test in json.loads(done.stdout).get("tests", []):
        command = test.get("command") or []
        if len(command) < 2 or not os.path.basename(command[0]).startswith("python"):
            continue
        env = dict(os.environ)
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                env.update(item.split("=", 1) for item in prop["value"])
        files.add(command[0])
        # Only what the script brings in: the interpreter's start-up loads whatever the
        # machine's .pth files name, which no test asks for.
        probe = ("import importlib.util, os, sys\n"
                 "before = set(sys.modules)\n"
                 "spec = importlib.util.spec_from_file_location('probe', sys.argv[1])\n"
                 "sys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
                 "spec.loader.exec_module(importlib.util.module_from_spec(spec))\n"
                 "for name, m in list(sys.modules.items()):\n"
                 "    if name not in before and getattr(m, '__file__', None):\n"
                 "        print(m.__file__)\n")
        done = run([command[0], "-c", probe, command[1]], env=env)
        if done.returncode != 0:
            missing.append(f"{command[1]} does not import: {done.stderr.strip().splitlines()[-1]}")
        files |= {line for line in done.stdout.splitlines() if line.startswith("/")}
    if files:
        for program in SUITE_PROGRAMS:
            path = run(["sh", "-c", f"command -v {program}"]).stdout.strip()
            if path:
                files.add(path)
            else:
                missing.append(f"the suite starts {program}, which is not installed")
    return files, missing


def in_project(path, project_dirs):
    real = os.path.realpath(path)
    return any(real == d or real.startswith(d + os.sep) for d in project_dirs)


# --- packages ------------------------------------------------------------------------------

def owners(files):
    """The package of each file, by dpkg -S; also tried through symbolic links and /usr."""
    candidates = {}
    for f in files:
        norm = os.path.normpath(f)
        options = [norm, os.path.realpath(norm)]
        for option in list(options):
            if option.startswith("/usr/"):
                options.append(option[4:])
            else:
                options.append("/usr" + option)
        candidates[f] = list(dict.fromkeys(options))
    found = {}
    every = sorted({c for options in candidates.values() for c in options})
    for start in range(0, len(every), 2000):
        done = run(["dpkg", "-S", *every[start:start + 2000]])
        for line in done.stdout.splitlines():
            if line.startswith("diversion "):
                continue
            packages, _, path = line.rpartition(": ")
            found[path] = [p.strip().split(":")[0] for p in packages.split(",")]
    result = {}
    for f, options in candidates.items():
        hit = next((found[o] for o in options if o in found), None)
        if hit is None and os.path.normpath(f) in GENERATED:
            hit = [GENERATED[os.path.normpath(f)]]
        result[f] = hit
    return result


def installed_packages():
    fields = "${Package}\t${db:Status-Abbrev}\t${Essential}\t${Provides}\t${Pre-Depends}\t${Depends}\n"
    deps, provides, essential = defaultdict(list), defaultdict(set), set()
    for line in run(["dpkg-query", "-W", "-f", fields]).stdout.splitlines():
        name, status, is_essential, provided, pre, depends = line.split("\t")
        if not status.startswith("ii"):
            continue
        deps[name].append(", ".join(d for d in (pre, depends) if d))
        provides[name].add(name)
        for item in filter(None, (p.strip() for p in provided.split(","))):
            provides[item.split()[0].split(":")[0]].add(name)
        if is_essential == "yes":
            essential.add(name)
    return deps, provides, essential


def closure(roots, deps, provides):
    """The packages and every installed package that they depend on; for a choice 'a | b'
    the first alternative that is installed, as apt would pick on a new machine."""
    seen, todo = set(), [r for r in roots if r in deps]
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        for relation in deps[name]:
            for group in filter(None, (g.strip() for g in relation.split(","))):
                for alternative in group.split("|"):
                    wanted = alternative.strip().split()[0].split(":")[0]
                    chosen = sorted(provides.get(wanted, ()))
                    if chosen:
                        todo += chosen[:1] if wanted not in chosen else [wanted]
                        break
    return seen


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    started = time.monotonic()
    purpose, tree, targets = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3:]
    listed = run([os.path.join(ROOT, "scripts", "deps.sh"), "--list", purpose])
    if listed.returncode != 0:
        sys.exit(listed.stderr.strip())
    wanted = listed.stdout.split()
    project_dirs = [os.path.realpath(ROOT), os.path.realpath(tree)]

    cache = read_cache(tree)
    used = defaultdict(set)  # file -> what used it
    whole_tree = not targets
    if whole_tree:
        targets = executables(tree)
        for f in ninja(tree, "-t", "inputs", "build.ninja"):
            used[f].add("configure")
        for f in pkg_config_files(cache):
            used[f].add("pkg-config")
        for tool in build_tools(tree) | {cache.get(entry, "") for entry in TOOL_ENTRIES}:
            if os.path.isabs(tool) and os.path.isfile(tool):
                used[tool].add("tool")
    inputs = ninja(tree, "-t", "inputs", *targets) if targets else []
    objects = [f for f in inputs if f.endswith(".o")]
    for f in header_deps(tree, objects) if objects else ():
        used[f].add("header")
    for f in inputs:
        if os.path.isabs(f):
            used[f].add("build input")
    for f in link_inputs(tree, targets, project_dirs):
        used[f].add("link")
    problems = []
    if whole_tree:
        files, missing = suite_files(tree)
        problems += missing
        for f in files:
            used[f].add("test")
    system = {f: how for f, how in used.items() if os.path.isabs(f) and not in_project(f, project_dirs)}

    deps, provides, essential = installed_packages()
    problems += [f"{p} is in the {purpose} list but not installed (scripts/deps.sh {purpose})"
                 for p in wanted if p not in deps]
    allowed = closure(wanted, deps, provides) | closure(essential, deps, provides)
    uncovered = defaultdict(list)
    packages = set()
    for f, pkgs in sorted(owners(system).items()):
        if pkgs is None:
            problems.append(f"{f} ({', '.join(sorted(system[f]))}) belongs to no package")
            continue
        packages.update(pkgs)
        if not any(p in allowed for p in pkgs):
            uncovered[" or ".join(pkgs)].append(f"{f} ({', '.join(sorted(system[f]))})")
    for pkg, files in sorted(uncovered.items()):
        shown = "\n    ".join(files[:5]) + (f"\n    … {len(files) - 5} more" if len(files) > 5 else "")
        problems.append(f"{pkg}: not installed by the {purpose} list, but the tree uses\n    {shown}")
    what = f"{purpose} list, {os.path.relpath(tree, ROOT)}" + (f" {' '.join(sys.argv[3:])}" if sys.argv[3:] else "")
    took = time.monotonic() - started
    if problems:
        print(f"check_deps ({what}): {len(problems)} problem(s)")
        for p in problems:
            print(f"  {p}")
        print(f"check_deps ({what}): FAILED after {took:.1f} s")
        return 1
    print(f"check_deps ({what}): {len(system)} system files of {len(packages)} packages,"
          f" all installed by the list ({took:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

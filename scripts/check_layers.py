#!/usr/bin/env python3
"""Checks that every #include "..." of the program and the engine points down the layers.

Each folder may include the folders listed for it in RULES and itself; anything else is an arrow
up (or sideways) and fails the check. Test code (*_test.cpp, *_testutil.*, testing/ folders) may
also include the Linux implementations of the platform interfaces, which test programs link.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository holding this script)
Prints one line per offending include and exits 1 when there is any.
"""
import os
import re
import sys

# folder -> folders it may include (besides itself). Lower layers come first.
RULES = {
    "base": set(),
    "config": set(),
    "json": {"base"},
    "net": {"base"},
    "runtime": {"base"},
    "platform": {"base"},
    "ui": {"base"},
    # The sync engine: its public headers, its sources and its command-line tool.
    "lumaret": {"base", "json", "net"},
    "account": {"base", "config", "json", "net", "runtime", "platform"},
    "library": {"base", "config", "json", "net", "runtime", "platform", "lumaret"},
    "updates": {"base", "config", "json", "net", "runtime", "platform", "lumaret", "account",
                "library"},
    "shell": {"base", "config", "json", "net", "runtime", "platform", "account", "library",
              "updates"},
    # The Linux implementations of the platform interfaces.
    "platform/linux": {"base", "platform"},
    "platform/linux/gtk": {"base", "json", "runtime", "platform", "platform/linux"},
    # The composition root: the one folder that sees every other.
    "shell/app": {"base", "config", "json", "net", "runtime", "platform", "lumaret", "account",
                  "library", "updates", "shell", "platform/linux", "platform/linux/gtk", "ui"},
}
TEST_EXTRA = {"platform/linux", "platform/linux/gtk"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def folder_of_file(rel):
    """The layer of a source file, by its place in the tree; None for files outside the layers."""
    parts = rel.split("/")
    if parts[0] == "lumaret-sync":
        return "lumaret" if len(parts) > 2 and parts[1] in ("include", "src", "tools") else None
    if parts[0] == "ui":
        return "ui"
    if parts[0] != "src" or len(parts) < 3:
        return None
    return folder_of_include("/".join(parts[1:]))


def folder_of_include(path):
    """The layer an include path (relative to src/ or an include root) points into."""
    parts = path.split("/")
    if len(parts) == 1:
        return None  # a file beside the includer
    if parts[0] == "platform" and len(parts) > 2 and parts[1] == "linux":
        return "platform/linux/gtk" if len(parts) > 3 and parts[2] == "gtk" else "platform/linux"
    if parts[0] == "shell" and len(parts) > 2 and parts[1] == "app":
        return "shell/app"
    return parts[0]


def is_test_code(rel):
    name = os.path.basename(rel)
    return ("_test." in name or "_testutil." in name or "/testing/" in rel
            or rel.startswith("lumaret-sync/tests/"))


def check(root):
    problems = []
    for top in ("src", "lumaret-sync", "ui"):
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp", ".in")):
                    continue
                full = os.path.join(dirpath, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                layer = folder_of_file(rel)
                if layer is None:
                    continue
                allowed = RULES.get(layer)
                if allowed is None:
                    problems.append(f"{rel}: the folder {layer} has no layer rule")
                    continue
                if is_test_code(rel):
                    allowed = allowed | TEST_EXTRA
                with open(full, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = folder_of_include(m.group(1))
                        if target is None or target == layer or target not in RULES:
                            continue
                        if target not in allowed:
                            problems.append(f"{rel}:{number}: {layer} may not include "
                                            f"{m.group(1)} ({target})")
    return problems


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(
        os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

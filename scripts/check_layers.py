#!/usr/bin/env python3
"""Checks that every #include of the program, the engine, their tests, benchmarks and fuzz targets
points down the layers.

Quoted includes: each folder may include the folders listed for it in RULES and itself; anything
else is an arrow up (or sideways) and fails the check. A quoted include is looked up the way the
build finds it (beside the includer, then on the include roots the includer's target has), so a
bare name that only resolves through a folder some target exports by accident fails too. The
engine's sources (lumaret-sync/src) are private to it: outside the engine only test code may reach
them, and only by their full path ("lumaret-sync/src/x.h", the lumaret_sync_internals target).

Angle includes: each folder may use the system libraries listed for it in LIBRARIES (by the
header groups of HEADERS); standard C++ headers are open to all. Test code may also use the test
libraries. A header that belongs to no group fails, so that a new library is given a place.

Test code (*_test.cpp, *_testutil.*, testing/ folders, the engine's tests, bench/, fuzz/, tests/)
may also include the Linux implementations of the platform interfaces, which test programs link,
where its layer sees the interfaces, and the engine's test support where its layer sees the engine.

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
    # The engine's tests and their support.
    "lumaret/tests": {"base", "json", "net", "lumaret"},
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
    # Benchmarks and fuzz targets measure or feed the libraries, never the program's shell.
    "bench": {"base", "config", "json", "net", "runtime", "platform", "lumaret", "account",
              "library", "updates"},
    "fuzz": {"base", "config", "json", "net", "runtime", "platform", "lumaret", "account",
             "library", "updates", "shell"},
    # Tests across the modules and their helper programs.
    "tests": {"base", "config", "json", "net", "runtime", "platform", "lumaret", "account",
              "library", "updates", "shell"},
}
# What test code may include besides its layer's rule: where that rule sees the platform
# interfaces, the Linux implementations its test program links; where it sees the engine, the
# engine's test support.
TEST_EXTRA = {"platform": {"platform/linux", "platform/linux/gtk"}, "lumaret": {"lumaret/tests"}}

# System header groups: a header belongs to a group by its exact name or by its folder.
HEADERS = {
    "c": {"names": {"dirent.h", "elf.h", "fcntl.h", "malloc.h", "poll.h", "pthread.h", "sched.h",
                    "signal.h", "spawn.h", "stdio.h", "stdlib.h", "unistd.h",
                    # the compiler's own: processor features and their instructions
                    "cpuid.h", "immintrin.h"},
          "folders": {"sys", "arpa", "netinet", "linux"}},
    "glib": {"names": {"glib.h", "glib-object.h", "glib-unix.h"}, "folders": {"gio"}},
    "gtk": {"names": set(), "folders": {"gtk", "gdk"}},
    "webkit": {"names": set(), "folders": {"webkit2", "jsc", "libsoup"}},
    "secret": {"names": set(), "folders": {"libsecret"}},
    "x11": {"names": set(), "folders": {"X11"}},
    "appindicator": {"names": set(), "folders": {"libayatana-appindicator"}},
    "curl": {"names": set(), "folders": {"curl"}},
    "openssl": {"names": set(), "folders": {"openssl"}},
    "icu": {"names": set(), "folders": {"unicode"}},
    "isal": {"names": set(), "folders": {"isa-l"}},
    "zlib": {"names": {"zlib.h"}, "folders": set()},
    "brotli": {"names": set(), "folders": {"brotli"}},
    "fmt": {"names": set(), "folders": {"fmt"}},
    "gtest": {"names": set(), "folders": {"gtest", "gmock"}},
    "benchmark": {"names": set(), "folders": {"benchmark"}},
    # The Wayland client library and the protocol headers generated from the desktop's protocols.
    "wayland": {"names": {"wayland-client.h", "xdg-activation-v1-client-protocol.h"},
                "folders": set()},
}

# Source folder (relative to the repository; the longest matching prefix counts) -> the header
# groups its files may include.
LIBRARIES = {
    "src/base": {"c", "glib", "openssl", "isal", "fmt"},
    "src/config": {"c"},
    "src/json": {"c"},
    "src/net": {"c", "curl", "glib", "icu"},
    "src/runtime": {"c", "glib"},
    "src/platform": {"c"},
    "src/platform/linux": {"c", "glib", "openssl", "secret", "x11"},
    "src/platform/linux/gtk": {"c", "glib", "gtk", "webkit", "secret", "appindicator"},
    "src/account": {"c", "openssl"},
    # The keyring's test programs look into the desktop keyring themselves.
    "src/account/keyring": {"c", "openssl", "secret"},
    "src/library": {"c"},
    "src/updates": {"c", "openssl", "fmt"},
    "src/shell": {"c"},
    "src/shell/app": {"c", "glib"},
    "ui": {"c", "brotli"},
    "lumaret-sync/include": {"c"},
    "lumaret-sync/src": {"c", "curl", "fmt", "icu"},
    "lumaret-sync/tools": {"c"},
    "lumaret-sync/tests": {"c", "openssl", "isal", "icu"},
    "bench": {"c", "benchmark", "isal", "openssl"},
    "fuzz": {"c", "zlib"},
    "tests": {"c", "glib"},
    # A Wayland client of the end-to-end tests asks the compositor for activation tokens.
    "tests/e2e": {"c", "glib", "wayland"},
}
TEST_LIBRARIES = {"gtest"}

# Trees checked, and folders in them that are no part of the program (the check's own fixtures).
TOPS = ("src", "lumaret-sync", "ui", "bench", "fuzz", "tests")
SKIPPED = ("tests/layers",)
ENGINE_PRIVATE = "lumaret-sync/src/"

QUOTED = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
ANGLE = re.compile(r'^\s*#\s*include\s+<([^>]+)>')


def folder_of_file(rel):
    """The layer of a source file, by its place in the tree; None for files outside the layers."""
    parts = rel.split("/")
    if parts[0] == "lumaret-sync":
        if len(parts) > 2 and parts[1] in ("include", "src", "tools"):
            return "lumaret"
        return "lumaret/tests" if len(parts) > 2 and parts[1] == "tests" else None
    if parts[0] in ("ui", "bench", "fuzz", "tests"):
        return parts[0]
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
            or rel.startswith(("lumaret-sync/tests/", "bench/", "fuzz/", "tests/")))


def include_roots(rel):
    """The folders the build searches for a quoted include of `rel`, after the includer's own."""
    roots = ["src", "lumaret-sync/include"]
    if rel.startswith(("lumaret-sync/src/", "lumaret-sync/tools/")):
        roots.append("lumaret-sync/src")
    elif rel.startswith("lumaret-sync/tests/") and rel.endswith(".cpp"):
        # The engine's test programs and test support see its sources; the support's headers are
        # compiled by whoever includes them and may not lean on that.
        roots += ["lumaret-sync/src", "lumaret-sync/tests"]
    if is_test_code(rel):
        roots.append("lumaret-sync/tests")
    roots.append("")  # the repository: ui/ and the engine's sources by their full path
    return roots


def resolve(root, rel, path):
    """The repository path a quoted include of `rel` finds, or None."""
    for base in [os.path.dirname(rel)] + include_roots(rel):
        candidate = os.path.normpath(os.path.join(base, path)).replace(os.sep, "/")
        if candidate.startswith("..") or not candidate.startswith(TOPS):
            continue
        full = os.path.join(root, candidate)
        if os.path.isfile(full) or os.path.isfile(full + ".in"):
            return candidate
    return None


def header_group(header):
    folder = header.split("/")[0] if "/" in header else None
    for group, members in HEADERS.items():
        if header in members["names"] or folder in members["folders"]:
            return group
    return None


def libraries_of(rel):
    best = None
    for folder in LIBRARIES:
        if (rel.startswith(folder + "/")) and (best is None or len(folder) > len(best)):
            best = folder
    return best


def check_quoted(root, rel, layer, allowed, number, path, problems):
    target_file = resolve(root, rel, path)
    if target_file is None:
        if "/" not in path:
            problems.append(f"{rel}:{number}: {path} is neither beside it nor on its include "
                            f"path")
            return
        target = folder_of_include(path)  # generated, e.g. config/build_config.h
    else:
        if (target_file.startswith(ENGINE_PRIVATE) and not rel.startswith("lumaret-sync/")
                and not is_test_code(rel)):
            problems.append(f"{rel}:{number}: {layer} may not include {path} (the engine's "
                            f"private sources)")
            return
        target = folder_of_file(target_file)
    if target is None or target == layer or target not in RULES:
        return
    if target not in allowed:
        problems.append(f"{rel}:{number}: {layer} may not include {path} ({target})")


def check_angle(rel, groups, number, header, problems):
    if "/" not in header and not header.endswith(".h"):
        return  # the C++ standard library
    group = header_group(header)
    if group is None:
        problems.append(f"{rel}:{number}: <{header}> belongs to no library in HEADERS")
    elif group not in groups:
        folder = libraries_of(rel)
        problems.append(f"{rel}:{number}: {folder} may not include <{header}> ({group})")


def source_files(root):
    for top in TOPS:
        for dirpath, dirs, files in os.walk(os.path.join(root, top)):
            reldir = os.path.relpath(dirpath, root).replace(os.sep, "/")
            dirs[:] = sorted(d for d in dirs if d != "node_modules"
                             and f"{reldir}/{d}" not in SKIPPED)
            for name in sorted(files):
                if name.endswith((".h", ".cpp", ".in")):
                    yield f"{reldir}/{name}"


def check(root):
    problems = []
    for rel in source_files(root):
        layer = folder_of_file(rel)
        if layer is None:
            continue
        allowed = RULES.get(layer)
        if allowed is None:
            problems.append(f"{rel}: the folder {layer} has no layer rule")
            continue
        folder = libraries_of(rel)
        if folder is None:
            problems.append(f"{rel}: its folder has no entry in LIBRARIES")
            continue
        groups = LIBRARIES[folder]
        if is_test_code(rel):
            groups = groups | TEST_LIBRARIES
            for seen, extra in TEST_EXTRA.items():
                if seen in allowed:
                    allowed = allowed | extra
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                m = QUOTED.match(line)
                if m:
                    check_quoted(root, rel, layer, allowed, number, m.group(1), problems)
                    continue
                m = ANGLE.match(line)
                if m:
                    check_angle(rel, groups, number, m.group(1), problems)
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

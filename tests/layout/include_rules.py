#!/usr/bin/env python3
"""Checks which of our own headers each part of the product may include.

Usage: include_rules.py ROOT            check the tree at ROOT
       include_rules.py --planted ROOT  show that a wrong include is caught

The library's parts depend one way: api -> pipeline -> dib, codec ->
platform. Above platform/ only the platform's own interface headers (the
names the real platform has too) and the shared helpers may be included,
never the stand-in's internals or the test seam. The host and the probe
library's users see only the public headers and the shared helpers.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

# The platform headers that stand for the real platform's: on Windows they
# include the real headers, on Linux they are the stand-in's interface.
INTERFACE = [
    "platform/afx/afx.h",
    "platform/gdi/wingdi.h",
    "platform/gdiplus/gdiplus.h",
    "platform/kernel/fileapi.h",
    "platform/kernel/memory.h",
    "platform/kernel/synch.h",
    "platform/ole/objidl.h",
    "platform/user/winuser.h",
    "platform/wintypes.h",
]
# Pure helpers, free of any platform, that the library and the host share.
SHARED = ["shared/"]
PUBLIC = ["include/"]

# Part -> what its files may include besides their own part's headers.
RULES = {
    "include": [],
    "shared": [],
    "platform": SHARED,
    "codec": INTERFACE + SHARED,
    "dib": INTERFACE + SHARED,
    "pipeline": ["dib/", "codec/"] + INTERFACE + SHARED,
    "api": PUBLIC + ["pipeline/"] + INTERFACE + SHARED,
    "probe": PUBLIC + SHARED + ["platform/posix/gdiplus/codecs/"],
    "cli": PUBLIC + SHARED,
}
SOURCES = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]')


def part_of(rel):
    return rel.split("/", 1)[0]


def resolve(root, rel, name):
    """The repository path an include names, or None for a system header."""
    here = os.path.dirname(rel)
    for base in (here, "", "include"):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate.replace(os.sep, "/")
    return None


def allowed(part, target):
    if part_of(target) == part:
        return True
    return any(target == p or (p.endswith("/") and target.startswith(p)) for p in RULES[part])


def violations(root):
    found = []
    for part in RULES:
        top = os.path.join(root, part)
        for dirpath, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith(SOURCES):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as src:
                    for number, line in enumerate(src, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = resolve(root, rel, m.group(1))
                        if target and not allowed(part, target):
                            found.append(f"{rel}:{number}: {part} may not include {target}")
    return found


def check(root):
    missing = [p for p in RULES if not os.path.isdir(os.path.join(root, p))]
    if missing:
        print("include rules: no folder " + ", ".join(missing), file=sys.stderr)
        return 1
    found = violations(root)
    for v in found:
        print(v)
    print(f"include rules: {len(found)} wrong include(s)" if found else "include rules: every include allowed")
    return 1 if found else 0


# A wrong include of each kind, each planted alone in a copy of the tree.
PLANTED = [
    ("pipeline/steps.h", "platform/posix/seam/seam.h"),              # the test seam above platform/
    ("dib/dib.h", "platform/posix/gdi/gdi_internal.h"),             # a stand-in internal
    ("codec/bridge.h", "pipeline/converter.h"),                     # against the direction
    ("platform/posix/kernel/heap.cpp", "codec/bridge.h"),           # platform knowing its users
    ("cli/main.cpp", "pipeline/converter.h"),                       # the host past the public header
    ("cli/probe.cpp", "platform/posix/gdiplus/codecs/decoder.h"),   # the host past the probe's interface
    ("probe/probe.cpp", "dib/dib.h"),                               # the probe past the header readers
]


def planted(root):
    status = 0
    for into, wrong in PLANTED:
        with tempfile.TemporaryDirectory() as tmp:
            for part in RULES:
                shutil.copytree(os.path.join(root, part), os.path.join(tmp, part))
            if not os.path.isfile(os.path.join(tmp, into)):
                print(f"planted: no file {into}")
                status = 1
                continue
            with open(os.path.join(tmp, into), "a", encoding="utf-8") as f:
                f.write(f'\n#include "{wrong}"\n')
            run = subprocess.run([sys.executable, __file__, tmp], capture_output=True, text=True)
            caught = run.returncode != 0 and f"{into}:" in run.stdout and wrong in run.stdout
            print(f"planted {wrong} in {into}: {'caught' if caught else 'MISSED'}")
            if not caught:
                status = 1
    return status


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--planted":
        sys.exit(planted(sys.argv[2]))
    if len(sys.argv) == 2:
        sys.exit(check(sys.argv[1]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)

#!/usr/bin/env python3
"""Lists every #include in src/ that points up the layers; exits 1 when there is one.

Layers, bottom to top: base; transcribe, context and the platform interfaces
(platform/*.h); voice/history; voice/pages; voice/speech; voice/runtime; shell.
An include points down, or sideways within its own folder. At the edges:
orbel, the window shell, may be used by anyone through its public headers and
itself uses only what lies below Voice; the Linux backends and the fakes
implement the platform interfaces and use only what lies below Voice;
main.cpp wires everything and may include anything.

Usage: check_layers.py [SRC_DIR]   (default: src beside this script's folder)
"""
import os
import re
import sys

RANKS = {
    "base": 0,
    "transcribe": 1,
    "context": 1,
    "platform": 1,
    "voice/history": 2,
    "voice/pages": 3,
    "voice/speech": 4,
    "voice/runtime": 5,
    "shell": 6,
}
EDGES = ("orbel", "platform/linux", "platform/fakes")
ORBEL_PUBLIC = {"orbel/orbel.h", "orbel/app_shell.h", "orbel/menu.h"}
BELOW_VOICE = 1
FOLDERS = sorted(list(RANKS) + list(EDGES), key=len, reverse=True)
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"]+)"')


def folder_of(path):
    if path == "main.cpp":
        return "main"
    for f in FOLDERS:
        if path.startswith(f + "/"):
            # platform/ holds only the interfaces; its subfolders are their own.
            if f == "platform" and "/" in path[len(f) + 1:]:
                return None
            return f
    return None


def allowed(src, inc):
    dst = folder_of(inc)
    if dst is None or src == "main" or dst == src or inc in ORBEL_PUBLIC:
        return True
    if dst in EDGES:
        return False
    if src in EDGES:
        return RANKS[dst] <= BELOW_VOICE
    return RANKS[dst] < RANKS[src]


def upward_includes(src_dir):
    found = []
    for root, _, files in os.walk(src_dir):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp", ".inc")):
                continue
            full = os.path.join(root, name)
            rel = os.path.relpath(full, src_dir).replace(os.sep, "/")
            src = folder_of(rel)
            if src is None:
                continue
            with open(full, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and not allowed(src, m.group(1)):
                        found.append((rel, m.group(1)))
    return sorted(found)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
    if not os.path.isdir(src_dir):
        print(f"{src_dir} is not a folder", file=sys.stderr)
        return 2
    found = upward_includes(src_dir)
    for rel, inc in found:
        print(f"up: src/{rel} -> {inc}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

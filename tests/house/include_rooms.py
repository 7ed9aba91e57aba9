#!/usr/bin/env python3
"""Reads the #include lines of src/ and fails when the house's rules are broken:

- a subsystem (server_broadcast, cast_broadcast, playlists, tray, track_info)
  includes the window's header (app/..., ui_MainWindow.h) or a sibling subsystem's header;
- src/ui includes from above (app or a subsystem);
- src/util includes from above (app, a subsystem or ui);
- the folders of the UI side (app, the subsystems, ui, util) include each
  other in a circle.

Usage: include_rooms.py SRC_DIR       check the tree, print every breach
       include_rooms.py --self-test   run the check on made-up trees
"""
import os
import re
import sys
import tempfile

SUBSYSTEMS = {"server_broadcast", "cast_broadcast", "playlists", "tray", "track_info"}
UI_FOLDERS = SUBSYSTEMS | {"app", "ui", "util"}
# What each room may include besides itself.
ALLOWED = {
    "app": UI_FOLDERS | {"audio"},
    "ui": {"util", "audio"},
    "util": {"audio"},
}
for s in SUBSYSTEMS:
    ALLOWED[s] = {"ui", "util", "audio"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
WINDOW_HEADERS = {"ui_MainWindow.h"}


def folder_of_include(room, name, src, here):
    """The room an include names: "room/x.h" from src/, or a name next to the file."""
    if name in WINDOW_HEADERS:
        return "app"
    first = name.split("/", 1)[0]
    if "/" in name and os.path.isdir(os.path.join(src, first)) and not name.startswith(".."):
        return first
    # Relative to the including file's folder.
    resolved = os.path.normpath(os.path.join(here, name))
    rel = os.path.relpath(resolved, src)
    if rel.startswith(".."):
        return None
    return rel.split(os.sep, 1)[0]


def scan(src):
    """[(file, room, included room, include text)] for the UI side's files."""
    edges = []
    for room in sorted(UI_FOLDERS):
        top = os.path.join(src, room)
        for dirpath, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith((".h", ".cpp", ".ui")):
                    continue
                path = os.path.join(dirpath, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    for line in fh:
                        if f.endswith(".ui"):
                            m = re.search(r"<header>([^<]+)</header>", line)
                        else:
                            m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = folder_of_include(room, m.group(1), src, dirpath)
                        if target is None:
                            continue
                        edges.append((os.path.relpath(path, src), room, target, m.group(1)))
    return edges


def cycles(edges):
    graph = {}
    for _, a, b, _ in edges:
        if a != b and a in UI_FOLDERS and b in UI_FOLDERS:
            graph.setdefault(a, set()).add(b)
    found = []
    state = {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == 1:
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return found


def check(src):
    breaches = []
    edges = scan(src)
    for path, room, target, name in edges:
        if target == room:
            if room in SUBSYSTEMS and name in WINDOW_HEADERS:
                breaches.append(f"{path}: includes the window's header {name}")
            continue
        if target not in ALLOWED.get(room, set()) and target in UI_FOLDERS | {"audio"}:
            what = "app/, the window's room" if target == "app" else f"{target}/"
            breaches.append(f"{path}: room {room} includes {what} ({name})")
    for circle in cycles(edges):
        breaches.append("include circle: " + " -> ".join(circle))
    return breaches


def self_test():
    cases = [
        ("clean", {"app/MainWindow.cpp": '#include "playlists/P.h"\n#include "ui/D.h"\n',
                   "playlists/P.cpp": '#include "P.h"\n#include "ui/D.h"\n#include "util/F.h"\n',
                   "ui/D.cpp": '#include "D.h"\n#include "util/F.h"\n', "util/F.cpp": '#include "F.h"\n'}, 0),
        ("subsystem includes the window", {"tray/T.cpp": '#include "app/MainWindow.h"\n', "app/MainWindow.h": ""}, 1),
        ("subsystem includes the form", {"playlists/P.cpp": '#include "ui_MainWindow.h"\n'}, 1),
        ("sibling", {"cast_broadcast/C.cpp": '#include "playlists/P.h"\n', "playlists/P.h": ""}, 1),
        ("ui from above", {"ui/D.cpp": '#include "tray/T.h"\n', "tray/T.h": ""}, 1),
        ("util from ui", {"util/F.cpp": '#include "ui/Dialogs.h"\n', "ui/Dialogs.h": ""}, 1),
        ("relative sibling", {"server_broadcast/S.cpp": '#include "../cast_broadcast/C.h"\n',
                              "cast_broadcast/C.h": ""}, 1),
    ]
    failures = 0
    for title, files, minimum in cases:
        with tempfile.TemporaryDirectory() as d:
            for room in UI_FOLDERS | {"audio"}:
                os.makedirs(os.path.join(d, room), exist_ok=True)
            for name, text in files.items():
                with open(os.path.join(d, name), "w") as fh:
                    fh.write(text)
            found = check(d)
            ok = (len(found) >= minimum) if minimum else not found
            if not ok:
                failures += 1
                print(f"self-test '{title}': expected {'a breach' if minimum else 'none'}, got {found}")
    # A circle on its own (app -> ui is allowed; ui -> app is a breach and a circle).
    with tempfile.TemporaryDirectory() as d:
        for room in UI_FOLDERS:
            os.makedirs(os.path.join(d, room), exist_ok=True)
        open(os.path.join(d, "app/W.cpp"), "w").write('#include "ui/D.h"\n')
        open(os.path.join(d, "ui/D.cpp"), "w").write('#include "app/W.h"\n')
        if not any(b.startswith("include circle") for b in check(d)):
            failures += 1
            print("self-test 'circle': no circle found")
    return failures


def main():
    if len(sys.argv) == 2 and sys.argv[1] == "--self-test":
        failures = self_test()
        print("self-test:", "failed" if failures else "passed")
        return 1 if failures else 0
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    breaches = check(sys.argv[1])
    for b in breaches:
        print(b)
    print(f"{len(breaches)} breach(es) of the include rules")
    return 1 if breaches else 0


if __name__ == "__main__":
    sys.exit(main())

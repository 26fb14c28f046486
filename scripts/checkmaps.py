#!/usr/bin/env python3
"""Checks the maps in the READMEs against the tree: every path a map names exists, and every
method it names (`Class::method`) is in a file named on the same table row.

A path is a backticked word with a slash or a source suffix, taken from the README's folder or
else from the repository root; a word with `<`, `*` or a space is a pattern, not a path. A trailing
slash names a folder. A method is found when one of the row's files, or the header beside it,
holds `Class::method(`, or holds both `Class` and `method(`.

Prints one line per fault, "<readme>:<line>: ...", and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

# Each map, with the sections checked (all when None): the top README names run-time paths
# (build trees, a user's folders) outside its map and glossary.
MAPS = {
    "README.md": ("Maps", "Glossary"),
    "FileProviderExt/README.md": None,
    "ui/README.md": None,
    "platform/README.md": None,
    "testing/README.md": None,
}
HEADING = re.compile(r"^(#+)\s+(.*)$")

TICKED = re.compile(r"`([^`]+)`")
PATH_SUFFIXES = (".h", ".cpp", ".thrift", ".py", ".sh", ".txt", ".md", ".map", ".plist", ".cmake", ".json")
METHOD = re.compile(r"^([A-Za-z_]\w*)::(~?[A-Za-z_]\w*)$")


def is_path(word):
    if any(c in word for c in "<>* ") or word.startswith(("-", "$", "http")):
        return False
    return "/" in word or word.endswith(PATH_SUFFIXES)


def resolve(root, folder, word):
    """The path as the README means it, or None when it names nothing."""
    for base in (folder, root):
        candidate = os.path.join(base, word.rstrip("/"))
        if word.endswith("/") and os.path.isdir(candidate):
            return candidate
        if not word.endswith("/") and os.path.exists(candidate):
            return candidate
    return None


def method_found(files, cls, method):
    texts = []
    for path in files:
        stem, ext = os.path.splitext(path)
        for p in {path, stem + ".h"} if ext == ".cpp" else {path}:
            if os.path.isfile(p):
                with open(p, encoding="utf-8", errors="replace") as f:
                    texts.append(f.read())
    call = re.compile(r"\b" + re.escape(method) + r"\s*\(")
    for text in texts:
        if f"{cls}::{method}(" in text:
            return True
        if re.search(r"\b(class|struct)\s+" + re.escape(cls) + r"\b", text) and call.search(text):
            return True
    return False


def check_map(root, readme, faults, sections=None):
    folder = os.path.dirname(readme)
    with open(readme, encoding="utf-8") as f:
        lines = f.read().split("\n")
    current = None
    for number, line in enumerate(lines, 1):
        heading = HEADING.match(line)
        if heading and len(heading.group(1)) == 2:
            current = heading.group(2).strip()
        if sections is not None and current not in sections:
            continue
        where = f"{os.path.relpath(readme, root)}:{number}"
        words = TICKED.findall(line)
        files = []
        for word in words:
            if not is_path(word):
                continue
            found = resolve(root, folder, word)
            if found is None:
                faults.append(f"{where}: names {word}, which does not exist")
            elif os.path.isfile(found):
                files.append(found)
        if not line.lstrip().startswith("|"):
            continue
        for word in words:
            m = METHOD.match(word)
            if not m:
                continue
            if not files:
                faults.append(f"{where}: names the method {word} on a row that names no file")
            elif not method_found(files, m.group(1), m.group(2)):
                names = ", ".join(os.path.relpath(p, root) for p in files)
                faults.append(f"{where}: names the method {word}, which is in none of {names}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("maps", nargs="*", help="READMEs to check (from the root); the program maps by default")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    faults = []
    for name in args.maps or MAPS:
        path = os.path.join(root, name)
        if not os.path.isfile(path):
            faults.append(f"{name}:1: the map is missing")
            continue
        check_map(root, path, faults, MAPS.get(name) if not args.maps else None)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} map fault(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

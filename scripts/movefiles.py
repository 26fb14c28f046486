#!/usr/bin/env python3
"""Moves our source files between folders and rewrites every reference to them.

    scripts/movefiles.py OLD-FOLDER NEW-FOLDER [OLD-FOLDER NEW-FOLDER ...]

Each pair moves the files directly in OLD-FOLDER (not its sub-folders, which take a pair of their
own) into NEW-FOLDER with `git mv`. Then every tracked text file that names a moved file by its
path from the repository root ("tarnel/runtime/fmt.h") names its new path; a CMakeLists.txt or
README.md also has its paths relative to its own folder rewritten. Include lines that changed are
sorted again with clang-format (only those lines), so that the change stays mechanical: behaviour
is unchanged and nothing else is touched. Run from a clean work tree; review with `git diff -M`.
"""

import os
import re
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
TEXT_SUFFIXES = SOURCE_SUFFIXES + (".txt", ".cmake", ".md", ".py", ".sh", ".supp", ".json", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]')


def git(*args):
    return subprocess.run(["git", "-C", ROOT, *args], check=True, capture_output=True,
                          text=True).stdout


def planned_moves(pairs):
    """(old path, new path) of each file that moves, from the repository root."""
    tracked = set(git("ls-files").splitlines())
    moves = {}
    for old, new in pairs:
        old, new = old.strip("/"), new.strip("/")
        files = sorted(p for p in tracked if os.path.dirname(p) == old)
        if not files:
            sys.exit(f"movefiles: {old} holds no tracked files")
        for path in files:
            moves[path] = f"{new}/{os.path.basename(path)}"
    for target in moves.values():
        if target in tracked and target not in moves:
            sys.exit(f"movefiles: {target} exists already")
    targets = list(moves.values())
    if len(set(targets)) != len(targets):
        sys.exit("movefiles: two files would land on one path")
    return moves


def path_pattern(paths):
    """A pattern matching any of the paths as a whole path (not inside a longer one)."""
    alternatives = "|".join(re.escape(p) for p in sorted(paths, key=len, reverse=True))
    return re.compile(rf"(?<![\w./-])({alternatives})(?![\w/-])")


def rewrite(moves):
    """Rewrites the references in every tracked text file; returns {file: [changed lines]}."""
    whole = path_pattern(moves)
    changed = {}
    for path in git("ls-files").splitlines():
        path = moves.get(path, path)
        if not path.endswith(TEXT_SUFFIXES) and os.path.basename(path) != "CMakeLists.txt":
            continue
        full = os.path.join(ROOT, path)
        if not os.path.isfile(full):
            continue
        with open(full, encoding="utf-8") as f:
            lines = f.read().split("\n")
        # Files that name paths from their own folder: the build's lists, the maps.
        local = None
        folder = os.path.dirname(path)
        if os.path.basename(path) in ("CMakeLists.txt", "README.md") and folder:
            prefix = folder + "/"
            relative = {o[len(prefix):]: n[len(prefix):] for o, n in moves.items()
                        if o.startswith(prefix) and n.startswith(prefix)}
            local = path_pattern(relative) if relative else None
        touched = []
        for number, line in enumerate(lines):
            new = whole.sub(lambda m: moves[m.group(1)], line)
            if local is not None:
                new = local.sub(lambda m: relative[m.group(1)], new)
            if new != line:
                lines[number] = new
                touched.append(number + 1)
        if touched:
            with open(full, "w", encoding="utf-8") as f:
                f.write("\n".join(lines))
            changed[path] = touched
    return changed


def sort_includes(changed):
    for path, numbers in changed.items():
        if not path.endswith(SOURCE_SUFFIXES):
            continue
        full = os.path.join(ROOT, path)
        with open(full, encoding="utf-8") as f:
            lines = f.read().split("\n")
        ranges = [f"--lines={n}:{n}" for n in numbers if INCLUDE.match(lines[n - 1])]
        if ranges:
            subprocess.run(["clang-format", "-i", *ranges, full], check=True)


def main():
    args = sys.argv[1:]
    if not args or len(args) % 2:
        sys.exit(__doc__)
    moves = planned_moves(list(zip(args[0::2], args[1::2])))
    # In the order given, so that a folder can be emptied before another moves into it.
    for old, new in moves.items():
        if os.path.exists(os.path.join(ROOT, new)):
            sys.exit(f"movefiles: {new} is still there; move its folder out first")
        os.makedirs(os.path.join(ROOT, os.path.dirname(new)), exist_ok=True)
        git("mv", old, new)
    changed = rewrite(moves)
    sort_includes(changed)
    print(f"moved {len(moves)} files; rewrote references in {len(changed)} files")


if __name__ == "__main__":
    main()

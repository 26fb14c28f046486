#!/usr/bin/env python3
"""Runs checkmaps.py on a small tree: a map whose paths and methods exist passes; a path that is
gone, a method renamed in its file, or a method on a row without a file fails with the map's
line."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "checkmaps.py")

SOURCE = """#include "app/handler.h"
void Handler::serve(int call) {}
"""
HEADER = """class Handler {
 public:
  void serve(int call);
  void inlined() {}
};
"""


class CheckMaps(unittest.TestCase):
    def run_on(self, rows):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "app"))
            with open(os.path.join(root, "app/handler.cpp"), "w") as f:
                f.write(SOURCE)
            with open(os.path.join(root, "app/handler.h"), "w") as f:
                f.write(HEADER)
            with open(os.path.join(root, "app/README.md"), "w") as f:
                f.write("# map\n\n| Channel | File | Method |\n|---|---|---|\n" + "\n".join(rows) + "\n")
            done = subprocess.run([sys.executable, SCRIPT, "--root", root, "app/README.md"],
                                  capture_output=True, text=True)
            return done.returncode, done.stdout

    def test_existing_paths_and_methods_pass(self):
        code, out = self.run_on([
            "| calls | `handler.cpp` | `Handler::serve` |",
            "| inline | `app/handler.h`, `app/` | `Handler::inlined` |",
            "| a pattern, not a path | `app/<group>.cpp` | the `serve` call |",
        ])
        self.assertEqual((code, out), (0, ""))

    def test_stale_entries_fail_with_their_line(self):
        cases = [
            ("| calls | `gone.cpp` | |", "app/README.md:5: names gone.cpp, which does not exist"),
            ("| calls | `app/gone/` | |", "app/README.md:5: names app/gone/, which does not exist"),
            ("| calls | `handler.cpp` | `Handler::renamed` |",
             "app/README.md:5: names the method Handler::renamed, which is in none of app/handler.cpp"),
            ("| calls | no file | `Handler::serve` |",
             "app/README.md:5: names the method Handler::serve on a row that names no file"),
        ]
        for row, fault in cases:
            with self.subTest(row=row):
                code, out = self.run_on([row])
                self.assertEqual(code, 1)
                self.assertIn(fault, out)


if __name__ == "__main__":
    unittest.main()

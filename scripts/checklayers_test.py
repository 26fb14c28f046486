#!/usr/bin/env python3
"""Runs checklayers.py on small trees made from its own table: a file that lands in a folder
of the wrong layer, or in a folder the table does not map, fails with its file and line."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SCRIPT = os.path.join(HERE, "checklayers.py")
sys.path.insert(0, HERE)
import checklayers  # noqa: E402

STRAY = "strayfile.cpp"


def engine_folders():
    """The folders of the engine's production files, each with the layer a new file there gets."""
    folders = {}
    for path in checklayers.our_files(ROOT, ("tarnel/",)):
        if checklayers.TEST_CODE.search(path):
            continue
        folder = os.path.dirname(path)
        layer = checklayers.layer_of(f"{folder}/{STRAY}")
        if layer is not None:
            folders.setdefault(folder, layer)
    return folders


def headers_by_layer():
    """One production header of the engine per layer."""
    found = {}
    for path in checklayers.our_files(ROOT, ("tarnel/",)):
        if path.endswith(".h") and not checklayers.TEST_CODE.search(path):
            layer = checklayers.layer_of(path)
            if layer is not None:
                found.setdefault(layer, path)
    return found


def misplacement():
    """A folder, the layer a new file there has, a header that layer may include and one it may
    not: the lowest engine layer and a header from the highest layer above it."""
    allowed = checklayers.closure()
    order = [name for name, *_ in checklayers.LAYERS]
    headers = headers_by_layer()
    for folder, layer in sorted(engine_folders().items(), key=lambda item: order.index(item[1])):
        if layer not in headers:
            continue
        above = [other for other in headers if other not in allowed[layer]]
        if above:
            highest = max(above, key=order.index)
            return folder, layer, headers[layer], headers[highest]
    raise AssertionError("the table has no engine layer below another")


def write(root, path, text=""):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w", encoding="utf-8") as f:
        f.write(text)


def fault_at(out, where):
    """The fault line reported at `where` (file:line), or None."""
    return next((line for line in out.splitlines() if line.startswith(f"{where}: ")), None)


def check(root):
    done = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
    return done.returncode, done.stdout


class LayerCheckTest(unittest.TestCase):
    def setUp(self):
        self.folder, self.layer, self.own, self.higher = misplacement()
        self.tree = tempfile.TemporaryDirectory()
        self.root = self.tree.name
        for header in (self.own, self.higher):
            write(self.root, header, "#pragma once\n")

    def tearDown(self):
        self.tree.cleanup()

    def stray(self, include):
        path = f"{self.folder}/{STRAY}"
        write(self.root, path, f'// A file of the layer above.\n#include <vector>\n#include "{include}"\n')
        return path

    def test_file_in_its_own_layer_passes(self):
        self.stray(self.own)
        status, out = check(self.root)
        self.assertEqual((status, out), (0, ""))

    def test_file_in_a_lower_layers_folder_fails_with_file_and_line(self):
        path = self.stray(self.higher)
        status, out = check(self.root)
        self.assertEqual(status, 1, out)
        fault = fault_at(out, f"{path}:3")
        self.assertIsNotNone(fault, out)
        self.assertIn(self.higher, fault)

    def test_file_in_an_unmapped_folder_fails_with_file_and_line(self):
        path = "tarnel/nosuchlayerfolder/" + STRAY
        self.assertIsNone(checklayers.layer_of(path))
        write(self.root, path, "int x;\n")
        status, out = check(self.root)
        self.assertEqual(status, 1, out)
        self.assertIsNotNone(fault_at(out, f"{path}:1"), out)


class FolderGraphTest(unittest.TestCase):
    """--folders prints the graph of the engine's layer folders and fails on an arrow back up."""

    def setUp(self):
        self.tree = tempfile.TemporaryDirectory()
        self.root = self.tree.name
        order = [name for name, *_ in checklayers.LAYERS]
        # The first two engine layers of the table, the second built on the first.
        folders = sorted(checklayers.TREES.items(), key=lambda item: order.index(item[1]))
        (self.low, _), (self.high, _) = folders[0], folders[1]
        write(self.root, f"{self.low}/low.h", "#pragma once\n")
        write(self.root, f"{self.high}/high.h", f'#pragma once\n#include "{self.low}/low.h"\n')

    def tearDown(self):
        self.tree.cleanup()

    def graph(self):
        done = subprocess.run([sys.executable, SCRIPT, "--root", self.root, "--folders"],
                              capture_output=True, text=True)
        return done.returncode, done.stdout

    def arrow(self, source, target):
        return f"  {os.path.basename(source)} -> {os.path.basename(target)} (1 includes)"

    def test_arrows_down_pass(self):
        status, out = self.graph()
        self.assertEqual(status, 0, out)
        self.assertIn(self.arrow(self.high, self.low) + "\n", out)
        self.assertIn("2 folders, 1 arrows, 0 back up", out)

    def test_an_arrow_back_up_fails_and_is_marked(self):
        write(self.root, f"{self.low}/sub/up.cpp", f'#include "{self.high}/high.h"\n')
        status, out = self.graph()
        self.assertEqual(status, 1, out)
        self.assertIn(self.arrow(self.low, self.high) + "  UP\n", out)
        self.assertIn("1 back up", out)


class ExtensionIsolationTest(unittest.TestCase):
    """The extension and the engine are two programs: neither includes the other's code, while
    both use the shared code."""

    def setUp(self):
        self.tree = tempfile.TemporaryDirectory()
        self.root = self.tree.name
        headers = headers_by_layer()
        self.engine_header = headers[min(headers, key=[n for n, *_ in checklayers.LAYERS].index)]
        self.engine_folder = os.path.dirname(self.engine_header)
        self.extension_header = "FileProviderExt/ownpart.h"
        self.shared_header = "shared/IPC/sharedpart.h"
        for header in (self.engine_header, self.extension_header, self.shared_header):
            write(self.root, header, "#pragma once\n")

    def tearDown(self):
        self.tree.cleanup()

    def test_each_side_includes_shared_code(self):
        write(self.root, "FileProviderExt/" + STRAY, f'#include "{self.shared_header}"\n')
        write(self.root, f"{self.engine_folder}/{STRAY}", f'#include "{self.shared_header}"\n')
        self.assertEqual(check(self.root), (0, ""))

    def test_an_include_across_fails_in_either_direction_with_file_and_line(self):
        cases = [
            ("FileProviderExt/" + STRAY, self.engine_header),
            ("FileProviderExt/" + STRAY.replace(".cpp", "_test.cpp"), self.engine_header),
            (f"{self.engine_folder}/{STRAY}", self.extension_header),
        ]
        for path, include in cases:
            with self.subTest(path=path):
                write(self.root, path, f'// Across.\n#include "{include}"\n')
                status, out = check(self.root)
                os.remove(os.path.join(self.root, path))
                self.assertEqual(status, 1, out)
                fault = fault_at(out, f"{path}:2")
                self.assertIsNotNone(fault, out)
                self.assertIn(include, fault)


class AssemblyOnlyTest(unittest.TestCase):
    """The running application's global is the assembly's (ui/App) alone: a window, manager or
    model below it that reads it fails with its file and line, tests included."""

    def setUp(self):
        self.tree = tempfile.TemporaryDirectory()
        self.root = self.tree.name

    def tearDown(self):
        self.tree.cleanup()

    def test_only_the_assembly_reads_the_running_application(self):
        cases = [
            ("ui/App/" + STRAY, "auto app = appContext();", True),
            ("ui/App/" + STRAY, "return AppDelegate::sharedInstance();", True),
            ("ui/Model/" + STRAY, "auto app = appContext();", False),
            ("ui/Search/" + STRAY, "registerAppContext (this);", False),
            ("ui/Share/" + STRAY.replace(".cpp", "_test.cpp"), "clearAppContext(decoy.get());", False),
            ("ui/MenuBar/" + STRAY, "auto app = AppDelegate::sharedInstance();", False),
            ("ui/Model/" + STRAY, "auto app = context.lock();  // not appContext()", True),
            ("ui/Model/" + STRAY, "std::shared_ptr<AppContext> makeAppContext();", True),
        ]
        for path, code, passes in cases:
            with self.subTest(path=path, code=code):
                write(self.root, path, f"// Reads the application.\n{code}\n")
                status, out = check(self.root)
                os.remove(os.path.join(self.root, path))
                if passes:
                    self.assertEqual((status, out), (0, ""))
                else:
                    self.assertEqual(status, 1, out)
                    self.assertIsNotNone(fault_at(out, f"{path}:2"), out)


if __name__ == "__main__":
    unittest.main()

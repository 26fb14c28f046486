#!/usr/bin/env python3
"""Checks every #include of our own code against the table of layers below.

Each file of ours belongs to the layer of its folder (one row per folder below, or one row for a
folder and all below it); a file may include files of its own layer and of the layers that
layer builds on. Test code (tests, benchmarks, fuzzers and test-support headers) may also
include the test support of those layers and the shared test scaffolding; production code never
includes test code.
Generated Thrift headers (no folder in the include) are allowed from the layers marked
`idl`; headers of the layers marked `light` may include only the generated enumeration
headers (<stem>_enums.h), so that the many files including them never parse Thrift's.

With --build <dir>, also checks that every compiled file of a target lies in one layer,
so that a library never mixes two layers. With --files <layer>, prints the source files of
one layer instead. With --cmake-files <file>, writes those of every layer as CMake code: the
build takes each library's file list from there, so a file's layer is said once, in this table.
With --folders, prints the graph of the folders directly below --under (tarnel by default) and
fails when an arrow of it runs back up.

Prints one line per fault, "<file>:<line>: ...", and exits 1 when there is any.
"""

import argparse
import json
import os
import re
import sys

# The layers, lowest first: (name, layers it builds on directly, may include generated
# headers, headers restricted to the light enumeration headers).
LAYERS = [
    # The platform stand-ins, one layer per library of platform/ (its folders below), and the
    # whole of them as the layer the rest builds on.
    ("platform_foundation", [], False, False),
    ("platform_defaults", ["platform_foundation"], False, False),
    ("platform_dispatch", ["platform_foundation"], False, False),
    ("platform_kivlogger", ["platform_foundation"], False, False),
    ("platform_process", ["platform_foundation"], False, False),
    # Its tests run processes.
    ("platform_security", ["platform_process"], False, False),
    ("platform_xar", ["platform_foundation"], False, False),
    ("platform_volumes", ["platform_foundation"], False, False),
    ("platform_xpc", ["platform_dispatch"], False, False),
    ("platform_net", ["platform_dispatch"], False, False),
    ("platform_countwell", ["platform_dispatch"], False, False),
    ("platform_distnotify", ["platform_dispatch"], False, False),
    ("platform_usernotify", ["platform_dispatch", "platform_process"], False, False),
    ("platform_launchd", ["platform_process", "platform_security", "platform_xar"], False, False),
    ("platform_fileprovider", ["platform_defaults", "platform_dispatch", "platform_volumes", "platform_xpc"],
     False, False),
    ("platform_fileprovider_fuse", ["platform_fileprovider"], False, False),
    ("platform_fileprovider_daemon", ["platform_fileprovider_fuse"], False, False),
    ("platform_ui", ["platform_dispatch", "platform_defaults"], False, False),
    ("platform_ui_headless", ["platform_ui"], False, False),
    ("platform_ui_webkit", ["platform_ui", "platform_security"], False, False),
    ("platform_ui_gtk", ["platform_ui_headless", "platform_ui_webkit", "platform_usernotify"], False, False),
    ("platform", ["platform_kivlogger", "platform_countwell", "platform_distnotify", "platform_usernotify",
                  "platform_launchd", "platform_net", "platform_fileprovider_daemon", "platform_ui_gtk"], False, False),
    ("shared", ["platform"], False, False),
    ("runtime", ["shared"], False, False),
    ("wire", ["runtime"], True, True),
    ("model", ["wire"], True, True),
    ("cache", ["model"], True, True),
    ("database", ["cache"], True, True),
    ("ports", ["wire"], True, False),
    ("fpe", ["database", "ports"], True, False),
    ("ipc", ["fpe"], True, False),
    ("main", ["ipc"], True, False),
    ("idl", [], True, False),
    # The File Provider extension: its own program, on the shared code and the generated
    # bindings only; it reaches the engine through the wire, never through the engine's code.
    ("extension", ["shared"], True, False),
    # The iWork documents' collaboration data: the items above reach it only through the iWork
    # items of the layer below.
    ("extension_iwork", ["extension"], True, False),
    # Its services (search, thumbnails, collaboration) and its principal class with the entry
    # point that the extension host loads.
    ("extension_services", ["extension_iwork"], True, False),
    ("extension_main", ["extension_services"], True, False),
    # The menu-bar application: its own program, on the shared code and the generated bindings.
    # Its channels with the sync application: the wire, the call handler and the roles it hands
    # calls to, which the layers above implement.
    ("ui_ipc", ["shared", "idl"], True, False),
    # Texts, metrics, preferences, the link helpers and the application's context interface.
    ("ui_model", ["ui_ipc"], True, False),
    # Views, alerts and window bases that several windows show.
    ("ui_views", ["ui_model"], True, False),
    # The web-application host, on the platform layers alone.
    ("ui_velmar", ["shared"], False, False),
    # Windows that use no other window: about, assistant, send logs, hide and unhide, kernel
    # extension, problem items, share, transfers, thumbnails and recent items, and the older
    # product's clean-up.
    ("ui_panels", ["ui_views", "ui_velmar", "devicetrust"], True, False),
    # The volume that holds the drive: its model, its windows and the move back.
    ("ui_storage", ["ui_panels"], True, False),
    # Notifications, pop-overs and the sync application's prompts.
    ("ui_notices", ["ui_storage"], True, False),
    # Known folders, preferences, sign-in, updates and the quit dialog.
    ("ui_settings", ["ui_notices"], True, False),
    # Onboarding: the coordinator, the first-run wizard and the what's-new items.
    ("ui_onboarding", ["ui_settings"], True, False),
    # The search window, its item actions, previews and unhide.
    ("ui_search", ["ui_onboarding"], True, False),
    # The status item, its gear menu and the onboarding pop-overs the sync application asks for.
    ("ui_menubar", ["ui_search"], True, False),
    # The application delegate: start-up and assembly, and the entry point.
    ("ui_app", ["ui_menubar"], True, False),
    # The device identifier that the programs running as root check and the others read.
    ("deviceid", ["shared"], False, False),
    # The device-trust posture checks.
    ("devicetrust", ["deviceid"], False, False),
    # The auto-updater daemon.
    ("autoupdater", ["deviceid"], False, False),
    # The installer helper.
    ("installer", ["deviceid"], False, False),
    # The per-user helper.
    ("helper", ["shared"], False, False),
    # The control tool kivfileproviderctl.
    ("ctl", ["shared"], False, False),
    ("testsupport", ["shared"], True, False),
    ("peers", ["shared"], True, False),
]

# One row per folder of ours: the folder (from the repository root) and its layer. A folder
# holds the files of one layer only; a sub-folder has a row of its own. A source file in a
# folder without a row is a fault.
FOLDERS = {
    "idl": "idl",
    "platform/countwell": "platform_countwell",
    "platform/defaults": "platform_defaults",
    "platform/dispatch": "platform_dispatch",
    # Distributed notifications and kiv-distnotify.
    "platform/distnotify": "platform_distnotify",
    "platform/fileprovider": "platform_fileprovider",
    # The extension host kivfpext and kivfpd's model of a domain served by an extension.
    "platform/fileprovider/host": "platform_fileprovider",
    # kivfinder, the file manager's stand-in, and its C++ driver.
    "platform/fileprovider/finder": "platform_fileprovider",
    # kivfpd's FUSE mount of each domain's replica.
    "platform/fileprovider/fuse": "platform_fileprovider_fuse",
    # kivfpd's entry point: the daemon with its mounts.
    "platform/fileprovider/daemon": "platform_fileprovider_daemon",
    "platform/foundation": "platform_foundation",
    "platform/kivlogger": "platform_kivlogger",
    # The system tools' stand-ins (the installer).
    "platform/launchd": "platform_launchd",
    "platform/net": "platform_net",
    # Processes from /proc and the tool runner.
    "platform/process": "platform_process",
    # The view layer and its headless backend.
    "platform/ui/core": "platform_ui",
    "platform/ui/headless": "platform_ui_headless",
    # The gtk build's web views, drawn by WebKitGTK.
    "platform/ui/webkit": "platform_ui_webkit",
    # The gtkmm-3 backend of the view layer (KIV_BUILD_GTK).
    "platform/ui/gtk": "platform_ui_gtk",
    # User notifications and kiv-notify.
    "platform/usernotify": "platform_usernotify",
    "platform/volumes": "platform_volumes",
    # Certificates and trust.
    "platform/security": "platform_security",
    "platform/xpc": "platform_xpc",
    # Installer packages and kiv-pkgbuild.
    "platform/xar": "platform_xar",
    "shared/IPC": "shared",
    # The auto-updater's service protocol and its client.
    "shared/IPC/mac": "shared",
    "shared/logging": "shared",
    # Mutexes and locks that Clang's thread-safety analysis knows.
    "shared/threads": "shared",
    "shared/mac": "shared",
    "shared/mac/kivfileproviderctl": "ctl",
    # The File Provider extension, its links and managers.
    "FileProviderExt": "extension",
    # The iWork documents' collaboration data, their manager, request proxy and service source.
    "FileProviderExt/IWorkUtils": "extension_iwork",
    "FileProviderExt/Services": "extension_services",
    "FileProviderExt/Services/Office": "extension_services",
    # The enumeration service of the control tool and the outside test client.
    "FileProviderExt/Services/Marmo": "extension_services",
    "FileProviderExt/Main": "extension_main",
    "ui": "ui_app",
    "ui/IPC": "ui_ipc",
    # The About window.
    "ui/About": "ui_panels",
    # Views that several windows show.
    # The application delegate, its start-up and assembly.
    "ui/App": "ui_app",
    # The texts, metrics, preferences and link helpers that every window uses.
    "ui/Model": "ui_model",
    # Views, alerts and window bases that several windows show.
    "ui/Views": "ui_views",
    "ui/Transfers": "ui_panels",
    "ui/ProblemItems": "ui_panels",
    # The search window, its item actions, previews and unhide.
    "ui/Search": "ui_search",
    "ui/Share": "ui_panels",
    # The older product's clean-up window.
    "ui/SyncCleanup": "ui_panels",
    # The status item, its gear menu and the onboarding pop-overs.
    "ui/MenuBar": "ui_menubar",
    # The quit dialog and the wait window.
    "ui/Quit": "ui_settings",
    "ui/Notifications": "ui_notices",
    # The search window's recent items, and the pictures of items in its lists.
    "ui/Recents": "ui_panels",
    "ui/Thumbnails": "ui_panels",
    # Onboarding: the coordinator, the first-run wizard and the what's-new items.
    "ui/FTUX": "ui_onboarding",
    "ui/Preferences": "ui_settings",
    # The window that chooses which items of the drive the file browser shows.
    "ui/HideUnhide": "ui_panels",
    # Desktop and Documents kept in the drive.
    "ui/KnownFolderRedirection": "ui_settings",
    # The volume that holds the drive: the model, its windows and the move back.
    "ui/ExternalDrive": "ui_storage",
    "ui/ExternalDrive/Views": "ui_storage",
    "ui/ExternalDrive/MoveToDefaultLocation": "ui_storage",
    "ui/AxCenter": "ui_panels",
    # The sign-in windows, their authorization request and the page's challenges.
    "ui/Login": "ui_settings",
    # Sending logs: the dialogs, their record and the log-upload window.
    "ui/Feedback": "ui_panels",
    # The kernel-extension windows of FUSE mode.
    "ui/KextEnabling": "ui_panels",
    # Updates as the menu-bar application shows them.
    "ui/Update": "ui_settings",
    # The web-application host: a bundled page in a web view with a script bridge.
    "ui/VelmarFramework": "ui_velmar",
    "submodules/kiv-device-trust/DeviceId/mac": "deviceid",
    "submodules/kiv-device-trust/Classes/Shared": "devicetrust",
    "submodules/kiv-device-trust/Classes/Mac": "devicetrust",
    "autoupdater/mac/KivAutoupdater": "autoupdater",
    "installer/mac/Installer": "installer",
    "autoupdater/mac/KivHelper": "helper",
    # The update manager's package download, check and installation.
    "autoupdater/mac/KivAutoupdater/Install": "autoupdater",
    "testing/support": "testsupport",
    # Test certificate authorities.
    "testing/fixtures": "testsupport",
    # A user program's request to the auto-updater, for the daemon's tests.
    "testing/auclient": "peers",
    "testing/e2e": "peers",
    "testing/enginepeer": "peers",
    "testing/fpepeer": "peers",
    "testing/fpfake": "peers",
    # Kiv_UI's gtk windows under Xvfb with the stand-in (KIV_BUILD_GTK).
    "testing/gui": "peers",
    "testing/syncpeer": "peers",
    "testing/thriftjson": "peers",
}

# One row per folder whose sub-folders all belong to its layer too: the engine has one folder per
# layer, so a file's folder below tarnel/ names its layer.
TREES = {
    # Exception reports, exit signal, threads, clock, options and paths.
    "tarnel/runtime": "runtime",
    # Helpers over the IPC records: metrics, log texts, archives.
    "tarnel/wire": "wire",
    # Nodes, the file tree and the name rules.
    "tarnel/model": "model",
    # The cache-file records and their data files.
    "tarnel/cache": "cache",
    # SQLite access, tables and migrations.
    "tarnel/database": "database",
    # The interfaces through which the managers call out to the two peers.
    "tarnel/ports": "ports",
    # Managers over the tree, the cache and the database, and the File Provider domain layer.
    "tarnel/fpe": "fpe",
    # The channels to the extension and to the sync application.
    "tarnel/ipc": "ipc",
    # Entry and assembly.
    "tarnel/main": "main",
}

# Test code: tests, benchmarks, fuzzers and the headers that only they include.
TEST_CODE = re.compile(
    r"^testing/support/|(_test\.cpp|_bench\.cpp|fuzz_main\.cpp|testsupport\.h|benchsupport\.h"
    r"|serializationtesting\.h|logcapture\.h|wiretest\.h)$")

# The running application as a whole, which only its assembly may reach: the layers below it are
# handed the application, or the role of it they use, at construction. (pattern, layers allowed)
ASSEMBLY_ONLY = [
    (re.compile(r"\b(?:appContext|registerAppContext|clearAppContext)\s*\("), {"ui_app"}),
    (re.compile(r"\bAppDelegate::sharedInstance\b"), {"ui_app"}),
]

# Test code of any layer may also use these (the stand-in peers run as real processes).
TEST_EXTRAS = {"testsupport", "peers"}

OUR_TOP_FOLDERS = ("platform/", "shared/", "tarnel/", "testing/", "idl/", "FileProviderExt/", "ui/", "submodules/",
                   "autoupdater/", "installer/")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def layer_of(path):
    folder = os.path.dirname(path)
    if folder in FOLDERS:
        return FOLDERS[folder]
    while folder:
        if folder in TREES:
            return TREES[folder]
        folder = os.path.dirname(folder)
    return None


def closure():
    """Every layer with the set of layers its files may include, itself included."""
    direct = {name: deps for name, deps, _, _ in LAYERS}
    result = {}

    def visit(name, seen):
        for dep in direct[name]:
            if dep not in seen:
                seen.add(dep)
                visit(dep, seen)
        return seen

    for name in direct:
        result[name] = visit(name, {name})
    return result


def our_files(root, under=OUR_TOP_FOLDERS):
    """Our source files below the given top folders, as paths from the repository root."""
    found = []
    for top in under:
        for folder, subfolders, files in os.walk(os.path.join(root, top)):
            subfolders[:] = sorted(d for d in subfolders if not d.startswith("."))
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def check_assembly_only(layer, where, line, faults):
    code = line.split("//", 1)[0]
    for pattern, layers in ASSEMBLY_ONLY:
        m = pattern.search(code)
        if m and layer not in layers:
            faults.append(f"{where}: {layer} code reaches the running application through "
                          f"{m.group(0).rstrip('( ')}; take the application, or the role of it "
                          "that it uses, at construction")


def check_includes(root, faults):
    allowed = closure()
    generated = {name: gen for name, _, gen, _ in LAYERS}
    light = {name: lt for name, _, _, lt in LAYERS}
    for path in our_files(root):
        layer = layer_of(path)
        if layer is None:
            faults.append(f"{path}:1: its folder {os.path.dirname(path)} has no row in the layer "
                          f"table of {sys.argv[0]}: move it to the folder of its layer, or add a row")
            continue
        is_test = bool(TEST_CODE.search(path))
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                check_assembly_only(layer, f"{path}:{number}", line, faults)
                m = INCLUDE.match(line)
                if not m:
                    continue
                included = m.group(2)
                where = f"{path}:{number}"
                if "/" not in included and m.group(1) == '"':
                    if not (generated[layer] or is_test):
                        faults.append(f"{where}: {layer} code includes the generated {included}")
                    elif (light[layer] and path.endswith(".h") and not is_test
                          and not included.endswith("_enums.h")):
                        faults.append(f"{where}: a {layer} header includes the generated {included}; "
                                      "include its _enums.h or declare the record instead")
                    continue
                if not included.startswith(OUR_TOP_FOLDERS):
                    continue
                if not os.path.exists(os.path.join(root, included)):
                    faults.append(f"{where}: includes {included}, which does not exist")
                    continue
                target = layer_of(included)
                if target is None:
                    continue  # reported as a file of no layer
                if TEST_CODE.search(included) and not is_test:
                    faults.append(f"{where}: production code includes the test code {included}")
                    continue
                permitted = allowed[layer] | (TEST_EXTRAS if is_test else set())
                if target not in permitted:
                    faults.append(f"{where}: {layer} includes {included} of the {target} layer, "
                                  f"which {layer} does not build on")


def compiled_sources(path):
    """The sources one compile reads as its own: the file, or the files a batch includes."""
    if not re.search(r"/Unity/unity_\d+_cxx\.cxx$", path):
        return [path]
    with open(path, encoding="utf-8") as f:
        return re.findall(r'^#include "([^"]+)"', f.read(), re.M)


def check_targets(root, build, faults):
    """Every compiled file of one target lies in one layer."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        commands = json.load(f)
    layers_of_target = {}
    for entry in commands:
        # The object's own folder names the target (a shared precompiled header names another).
        output = entry.get("output") or (re.findall(r"\s-o\s+(\S+)", entry["command"]) or [""])[-1]
        m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
        if not m:
            continue
        for path in compiled_sources(entry["file"]):
            source = os.path.relpath(path, root)
            if source.startswith("..") or not source.startswith(OUR_TOP_FOLDERS):
                continue  # generated code
            layer = layer_of(source)
            if layer is None:
                continue
            layers_of_target.setdefault(m.group(1), {}).setdefault(layer, source)
    for target, layers in sorted(layers_of_target.items()):
        if len(layers) > 1:
            files = ", ".join(f"{src} ({layer})" for layer, src in sorted(layers.items()))
            faults.append(f"{target}: one target holds several layers: {files}")


def print_layer_files(root, layer, under):
    """The build's source list of one layer: its .cpp files below `under`, from `under`."""
    if layer not in {name for name, _, _, _ in LAYERS}:
        print(f"no layer {layer}", file=sys.stderr)
        return 2
    prefix = under.rstrip("/") + "/"
    for path in our_files(root, (prefix,)):
        if path.endswith(".cpp") and layer_of(path) == layer:
            print(path[len(prefix):])
    return 0


def write_cmake_layer_files(root, out):
    """The .cpp files of every layer, from the repository root, as the CMake global properties
    kiv_layer_files_<layer> (set, possibly empty, for every layer of the table)."""
    by_layer = {name: [] for name, _, _, _ in LAYERS}
    for path in our_files(root):
        layer = layer_of(path)
        if path.endswith(".cpp") and layer in by_layer:
            by_layer[layer].append(path)
    text = "".join(f"set_property(GLOBAL PROPERTY [==[kiv_layer_files_{name}]==]"
                   + "".join(f" [==[{path}]==]" for path in paths) + ")\n"
                   for name, paths in by_layer.items())
    with open(out, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


def fewest_arrows_up(folders, arrows):
    """The fewest arrows that point up in any bottom-up order of the folders (0 when the graph has
    no cycle), exact for up to 16 folders and an upper bound found greedily beyond."""
    index = {name: i for i, name in enumerate(folders)}
    into = [0] * len(folders)  # bit u of into[v]: an arrow u -> v
    for source, target in arrows:
        into[index[target]] |= 1 << index[source]
    if len(folders) <= 16:
        # best[placed]: the fewest arrows up among the folders placed lowest so far; a folder placed
        # next lies above them, so each arrow from one of them into it points up.
        best = [0] + [None] * ((1 << len(folders)) - 1)
        for placed in range(1 << len(folders)):
            if best[placed] is None:
                continue
            for v in range(len(folders)):
                if not placed >> v & 1:
                    cost = best[placed] + bin(placed & into[v]).count("1")
                    after = placed | 1 << v
                    if best[after] is None or cost < best[after]:
                        best[after] = cost
        return best[-1], True
    # Greedily: place lowest the folder that the fewest remaining folders include.
    left, up = set(range(len(folders))), 0
    while left:
        mask = sum(1 << u for u in left)
        v = min(left, key=lambda v: bin(mask & into[v]).count("1"))
        left.remove(v)
        up += bin((mask & ~(1 << v)) & into[v]).count("1")
    return up, False


def print_folder_graph(root, under):
    """The graph of the folders directly below `under`: each with the layers of its files, each
    arrow (a folder's files include another's) with its includes. An arrow runs back up when its
    target's layer is one its source's does not build on; a folder of several layers, or a cycle,
    also counts. Returns 1 when there is any."""
    prefix = under.rstrip("/") + "/"
    allowed = closure()
    layers, arrows = {}, {}

    def folder_of(path):
        rest = path[len(prefix):]
        return rest.split("/")[0] if "/" in rest else "."

    files = our_files(root, (prefix,))
    for path in files:
        layers.setdefault(folder_of(path), {}).setdefault(layer_of(path), 0)
        layers[folder_of(path)][layer_of(path)] += 1
    for path in files:
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = INCLUDE.match(line)
                if m and m.group(2).startswith(prefix) and folder_of(m.group(2)) != folder_of(path):
                    key = (folder_of(path), folder_of(m.group(2)))
                    arrows[key] = arrows.get(key, 0) + 1
    faults = 0
    for folder, counts in sorted(layers.items()):
        mixed = len(counts) > 1
        faults += mixed
        held = ", ".join(f"{layer} ({n} files)" for layer, n in sorted(counts.items(), key=str))
        print(f"{prefix}{folder}: {held}{'  SEVERAL LAYERS' if mixed else ''}")
    marked = 0
    for (source, target), count in sorted(arrows.items()):
        up = any(layer not in allowed.get(own, ()) for own in layers[source] for layer in layers[target]
                 if len(layers[source]) == 1)
        marked += up
        print(f"  {source} -> {target} ({count} includes){'  UP' if up else ''}")
    folders = sorted(set(layers) | {f for arrow in arrows for f in arrow})
    fewest, exact = fewest_arrows_up(folders, arrows)
    print(f"{len(folders)} folders, {len(arrows)} arrows, {'' if exact else 'at most '}{fewest} back up "
          f"in the best order of the folders; {marked} against the layer table")
    return 1 if faults or marked or fewest else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--build", help="a configured build folder (compile_commands.json)")
    parser.add_argument("--files", metavar="LAYER",
                        help="print the .cpp files of LAYER below --under and stop")
    parser.add_argument("--cmake-files", metavar="FILE",
                        help="write the .cpp files of every layer to FILE as CMake code and stop")
    parser.add_argument("--folders", action="store_true",
                        help="print the graph of the folders below --under, fail on an arrow back up")
    parser.add_argument("--under", default="tarnel", help="the folder --files and --folders work on")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    if args.files:
        return print_layer_files(root, args.files, args.under)
    if args.cmake_files:
        return write_cmake_layer_files(root, args.cmake_files)
    if args.folders:
        return print_folder_graph(root, args.under)
    faults = []
    check_includes(root, faults)
    if args.build:
        check_targets(root, os.path.abspath(args.build), faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} layer fault(s)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

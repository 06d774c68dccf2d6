#!/usr/bin/env python3
"""scripts/check-includes run as a child process on copies of the tree, each with one fault.

    check_includes_test.py <top folder>

The tree as it stands must pass; each case changes one file of a fresh copy and the check
must fail, naming the file and the reason.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                      os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(TOP, "scripts", "check-includes")


def copy_tree(to):
    """The files the check reads: desktop/app and the tools' sources and CMake files."""
    shutil.copytree(os.path.join(TOP, "desktop", "app"), os.path.join(to, "desktop", "app"),
                    ignore=shutil.ignore_patterns("*.png", "*.html"))
    for tool in ("publish", "devserver"):
        shutil.copytree(os.path.join(TOP, "tools", tool), os.path.join(to, "tools", tool))


def append(path, text):
    with open(path, "a", encoding="utf-8") as f:
        f.write(text)


def replace(path, old, new):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if old not in text:
        raise AssertionError(f"{path} no longer holds {old!r}: the case needs a new anchor")
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new, 1))


def run(top):
    return subprocess.run([sys.executable, SCRIPT, top], capture_output=True, text=True,
                          timeout=60)


# (what is wrong, how the copy is changed, what the check must say about it)
CASES = [
    ("a unit includes a unit it does not use",
     lambda t: append(f"{t}/desktop/app/savedvars.cpp", '#include "system.h"\n'),
     "desktop/app/savedvars.cpp: includes system.h of unit system"),
    ("a lower unit includes a higher one",
     lambda t: append(f"{t}/desktop/app/disk.cpp", '#include "tray.h"\n'),
     "desktop/app/disk.cpp: includes tray.h of unit tray"),
    ("the window reaches for the account",
     lambda t: append(f"{t}/desktop/app/shell_window_gtk.cpp", '#include "auth.h"\n'),
     "desktop/app/shell_window_gtk.cpp: includes auth.h of unit auth"),
    ("the GTK tray, a file of the shell, reaches for the controller",
     lambda t: append(f"{t}/desktop/app/shell_tray_gtk.cpp", '#include "tray.h"\n'),
     "desktop/app/shell_tray_gtk.cpp: includes tray.h of unit tray"),
    ("another unit's testing header",
     lambda t: append(f"{t}/desktop/app/catalog.cpp", '#include "install_testing.h"\n'),
     "includes install_testing.h, which only unit install"),
    ("the controller reaches for the headless shell's inspectors",
     lambda t: append(f"{t}/desktop/app/tray_controller.cpp", '#include "shell_testing.h"\n'),
     "includes shell_testing.h, which only unit window"),
    ("a unit names a unit it never includes",
     lambda t: replace(f"{t}/desktop/app/units.cmake", "unit(window tvx_desktop",
                       "unit(window tvx_desktop tvx_uploads"),
     "units.cmake: window uses tvx_uploads, but no file of window includes"),
    ("a file of no unit",
     lambda t: append(f"{t}/desktop/app/stray.cpp", "int stray;\n"),
     "desktop/app/stray.cpp: belongs to no unit"),
    ("two units in a circle",
     lambda t: (replace(f"{t}/desktop/app/units.cmake", "unit(savedvars)",
                        "unit(savedvars tvx_window)"),
                append(f"{t}/desktop/app/savedvars.cpp", '#include "window.h"\n'),
                replace(f"{t}/desktop/app/units.cmake", "unit(window tvx_desktop",
                        "unit(window tvx_desktop tvx_savedvars"),
                append(f"{t}/desktop/app/window.cpp", '#include "savedvars.h"\n')),
     "the units use one another in a circle"),
    ("the leaf header leans on a unit",
     lambda t: replace(f"{t}/desktop/app/error.h", "#include <stdexcept>",
                       '#include <stdexcept>\n#include "system.h"'),
     "desktop/app/error.h: a leaf header, includes system.h of the app"),
    ("the publish tool reaches past what it links",
     lambda t: append(f"{t}/tools/publish/publish.cpp", '#include "uploads.h"\n'),
     "tools/publish/publish.cpp: includes uploads.h of unit uploads"),
]


class CheckIncludes(unittest.TestCase):
    def test_the_tree_passes(self):
        result = run(TOP)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("all allowed", result.stdout)

    def test_each_fault_fails_the_check(self):
        for what, change, said in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as top:
                copy_tree(top)
                self.assertEqual(run(top).returncode, 0, "the copy passes before the change")
                change(top)
                result = run(top)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(said, result.stdout)
                self.assertIn("Include check: ", result.stdout)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""The layer check itself: which includes it lets through, and what it says."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import check_layers  # noqa: E402


class Rules(unittest.TestCase):
    def test_table(self):
        cases = [
            # (file, include, allowed)
            ("voice/runtime/a.cpp", "voice/history/b.h", True),
            ("voice/runtime/a.cpp", "voice/runtime/b.h", True),
            ("voice/history/a.cpp", "voice/runtime/b.h", False),
            ("voice/pages/a.h", "voice/speech/b.h", False),
            ("voice/speech/a.cpp", "context/b.h", True),
            ("context/a.cpp", "base/b.h", True),
            ("context/a.cpp", "platform/b.h", False),
            ("base/a.cpp", "context/b.h", False),
            ("shell/a.cpp", "voice/runtime/b.h", True),
            ("voice/runtime/a.cpp", "shell/b.h", False),
            ("voice/runtime/a.cpp", "orbel/app_shell.h", True),
            ("base/a.cpp", "orbel/menu.h", True),
            ("shell/a.cpp", "orbel/internal.h", False),
            ("orbel/a.cpp", "orbel/internal.h", True),
            ("orbel/a.cpp", "context/b.h", True),
            ("orbel/a.cpp", "shell/b.h", False),
            ("orbel/a.cpp", "voice/runtime/b.h", False),
            ("platform/linux/a.cpp", "platform/b.h", True),
            ("platform/linux/a.cpp", "base/b.h", True),
            ("platform/linux/a.h", "voice/runtime/b.h", False),
            ("platform/fakes/a.h", "shell/b.h", False),
            ("platform/a.h", "platform/linux/b.h", False),
            ("voice/runtime/a.cpp", "platform/fakes/b.h", False),
            ("main.cpp", "platform/linux/b.h", True),
            ("main.cpp", "orbel/panel.h", True),
            ("shell/a.cpp", "unknown/b.h", True),
        ]
        for path, inc, want in cases:
            with self.subTest(path=path, inc=inc):
                self.assertEqual(check_layers.allowed(check_layers.folder_of(path), inc), want)


class Run(unittest.TestCase):
    def run_on(self, files):
        with tempfile.TemporaryDirectory() as d:
            for rel, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(d, rel)), exist_ok=True)
                with open(os.path.join(d, rel), "w") as f:
                    f.write(text)
            sys.argv = ["check_layers.py", d]
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                rc = check_layers.main()
            return rc, out.getvalue()

    def test_an_upward_include_is_named_and_fails(self):
        rc, out = self.run_on({
            "voice/history/a.cpp": '#include "voice/history/a.h"\n#include "voice/runtime/b.h"\n',
            "voice/runtime/b.h": '#pragma once\n#include "voice/history/a.h"\n',
            "platform/linux/c.cpp": '  #  include "shell/d.h"\n',
        })
        self.assertEqual(rc, 1)
        self.assertEqual(out, "up: src/platform/linux/c.cpp -> shell/d.h\n"
                              "up: src/voice/history/a.cpp -> voice/runtime/b.h\n")

    def test_a_tree_that_points_down_passes_quietly(self):
        rc, out = self.run_on({
            "voice/runtime/b.cpp": '#include "voice/history/a.h"\n#include <vector>\n',
            "main.cpp": '#include "shell/x.h"\n',
        })
        self.assertEqual((rc, out), (0, ""))


if __name__ == "__main__":
    unittest.main()

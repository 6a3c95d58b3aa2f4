#!/usr/bin/env python3
"""Plants layer violations in a scratch tree and expects check_layers to
name each one, and to pass the same tree once they are gone."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402


def write(root, path, text):
    full = os.path.join(root, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


class CheckLayersTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.src = self.dir.name
        write(self.src, "LAYERS", "base\nutil/logging\nnet\n")
        write(self.src, "base/a.h", '#include "pbrpc/RPC.pb.h"\n')
        write(self.src, "util/logging/l.cc", '#include "base/a.h"\n')
        write(self.src, "net/n.cc",
              '#include "util/logging/l.h"\n#include <vector>\n')

    def tearDown(self):
        self.dir.cleanup()

    def check(self):
        return check_layers.violations(self.src,
                                       check_layers.read_order(self.src))

    def test_downward_includes_pass(self):
        self.assertEqual(self.check(), [])

    def test_upward_include_is_named_with_file_and_line(self):
        write(self.src, "base/b.cc", '// x\n#  include "net/n.h"\n')
        found = self.check()
        self.assertEqual(len(found), 1)
        self.assertTrue(found[0].startswith("base/b.cc:2:"), found[0])
        self.assertIn("net/n.h (layer net)", found[0])

    def test_subfolder_is_its_own_layer(self):
        # util/logging is low; a file directly in util/ is not listed.
        write(self.src, "base/c.cc", '#include "util/logging/l.h"\n')
        self.assertIn("util/logging", self.check()[0])

    def test_unlisted_folder_is_reported(self):
        write(self.src, "cache/c.cc", "\n")
        self.assertEqual(self.check(), ["cache: folder is not in LAYERS"])


if __name__ == "__main__":
    unittest.main()

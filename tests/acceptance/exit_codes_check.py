#!/usr/bin/env python3
"""run.py's exit codes, which ctest reads: a group is skipped only when nothing in it ran, and a
failed case fails the group whatever else was skipped. Needs no host."""
import io
import os
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import run  # noqa: E402


def group(*outcomes):
    """A fake group: one test per outcome ("pass", "fail", "error", "skip")."""
    def make(outcome):
        def test(self):
            if outcome == "skip":
                self.skipTest("not here")
            if outcome == "error":
                raise RuntimeError("broken")
            self.assertEqual(outcome, "pass")
        return test

    # Built here, not at module level, so that this file's own runner does not collect it.
    cases = type("FakeGroup", (unittest.TestCase,),
                 {f"test_{i}_{outcome}": make(outcome) for i, outcome in enumerate(outcomes)})
    return unittest.defaultTestLoader.loadTestsFromTestCase(cases)


class ExitCodeTest(unittest.TestCase):

    def test_results(self):
        cases = [
            (("skip", "fail"), 1),
            (("fail", "skip", "pass"), 1),
            (("skip", "error"), 1),
            (("skip", "pass"), 0),
            (("pass",), 0),
            (("skip", "skip"), run.EXIT_SKIPPED),
            ((), 1),  # a group that loads nothing is a mistake, not a skip
        ]
        for outcomes, expected in cases:
            with self.subTest(outcomes=outcomes):
                result = unittest.TextTestRunner(stream=io.StringIO()).run(group(*outcomes))
                with unittest.mock.patch("sys.stdout", io.StringIO()):
                    self.assertEqual(run.exit_code(result), expected)

    def test_no_host_outside_ci_skips_and_inside_ci_fails(self):
        empty = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, empty)
        env = {k: v for k, v in os.environ.items() if k not in ("CI", "TF_ACC_TERRAFORM_PATH")}
        env["PATH"] = empty
        command = [sys.executable, "-B", os.path.join(HERE, "run.py"), "--plugin", "/nonexistent",
                   "--service", "/nonexistent", "lifecycle"]
        for extra, expected in (({}, run.EXIT_SKIPPED), ({"CI": "1"}, 1)):
            with self.subTest(env=extra):
                result = subprocess.run(command, env={**env, **extra}, capture_output=True, text=True, timeout=60)
                self.assertEqual(result.returncode, expected, result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()

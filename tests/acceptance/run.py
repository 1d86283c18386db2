#!/usr/bin/env python3
"""Runs groups of the acceptance suite through the real host.

  run.py --plugin PATH --service PATH [--work-dir DIR] GROUP [GROUP...] [-k PATTERN]

A GROUP is a test module of this folder (lifecycle, create_failures, ...) or a
class in one (create_failures.CreateTimeoutTest). The host is
$TF_ACC_TERRAFORM_PATH, else terraform, else tofu on the PATH. Without one the
suite is skipped, unless CI is set: then it fails. A TF_ACC_TERRAFORM_PATH
that names no executable always fails.

Exit codes: 0 when the tests passed (some may have been skipped), 1 when one
failed or the suite could not start, EXIT_SKIPPED (ctest's SKIP_RETURN_CODE)
only when nothing ran: no host, or every test of the groups skipped.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SKIP_LINE = "acceptance suite skipped: "
EXIT_SKIPPED = 77


def exit_code(result):
    """The exit code for a unittest result: a skip may never hide a failure, and a group counts as
    skipped only when every one of its tests was."""
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0:
        print("acceptance suite failed: no test matched", flush=True)
        return 1
    if len(result.skipped) == result.testsRun:
        print(SKIP_LINE + "every test skipped", flush=True)
        return EXIT_SKIPPED
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--service", required=True)
    parser.add_argument("--work-dir", default=None)
    parser.add_argument("-k", dest="patterns", action="append", default=[], help="only tests matching")
    parser.add_argument("groups", nargs="+")
    options = parser.parse_args()

    host, why = harness.find_host()
    if host is None:
        if os.environ.get("CI") or os.environ.get("TF_ACC_TERRAFORM_PATH"):
            print(f"acceptance suite failed: {why} (with CI or TF_ACC_TERRAFORM_PATH set, the suite must run)",
                  flush=True)
            return 1
        print(SKIP_LINE + why, flush=True)
        return EXIT_SKIPPED
    for path in (options.plugin, options.service):
        if not os.access(path, os.X_OK):
            print(f"acceptance suite failed: {path} is not an executable file", flush=True)
            return 1

    version = subprocess.run([options.plugin, "--version"], capture_output=True, text=True)
    if version.returncode != 0 or not version.stdout.startswith("terraform-provider-orv "):
        print(f"acceptance suite failed: {options.plugin} --version answered {version.stdout!r}", flush=True)
        return 1
    harness.PROVIDER_VERSION = version.stdout.split()[1]
    harness.HOST = host
    harness.PLUGIN = os.path.abspath(options.plugin)
    harness.SERVICE = os.path.abspath(options.service)
    if options.work_dir:
        os.makedirs(options.work_dir, exist_ok=True)
    harness.WORK_DIR = tempfile.mkdtemp(prefix="run-", dir=options.work_dir)
    print(f"acceptance: host {host}, work in {harness.WORK_DIR}", flush=True)

    loader = unittest.TestLoader()
    loader.testNamePatterns = [f"*{p}*" for p in options.patterns] or None
    suite = unittest.TestSuite(loader.loadTestsFromName(f"test_{group}") for group in options.groups)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    code = exit_code(result)
    if code != 1:
        shutil.rmtree(harness.WORK_DIR, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())

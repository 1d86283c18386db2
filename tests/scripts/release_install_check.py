#!/usr/bin/env python3
"""scripts/release.sh refuses a binary that is not static; scripts/install.sh
refuses a zip that does not match SHA256SUMS, and a zip with any entry but the
executable (one that leads out of the plugins directory above all)."""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "terraform-provider-orv"
PLATFORM = "linux_amd64"


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(terraform_provider_orv VERSION ([0-9][0-9.]*) ", f.read(), re.M).group(1)


def run(*args):
    return subprocess.run(args, cwd=ROOT, capture_output=True, text=True, timeout=120)


class ScriptsTest(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orv-scripts-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.version = version()
        self.binary = f"{NAME}_v{self.version}"

    def path(self, *parts):
        return os.path.join(self.dir, *parts)


class ReleaseTest(ScriptsTest):

    def test_refuses_a_binary_that_is_not_static(self):
        release = self.path("build", "release")
        os.makedirs(release)
        shutil.copy(sys.executable, os.path.join(release, self.binary))
        headers = run("readelf", "-l", os.path.join(release, self.binary)).stdout
        self.assertIn("INTERP", headers, "the fixture must be a dynamic executable")
        result = run("scripts/release.sh", "--build", self.path("build"), "--arm64-build", self.path("none"),
                     "--out", self.path("dist"))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("is not a static executable", result.stderr)
        self.assertFalse([n for n in os.listdir(self.path("dist")) if n.endswith(".zip")])


class InstallTest(ScriptsTest):

    def install(self, entries, sums_of=None):
        """Runs install.sh on a dist folder whose zip holds `entries` ({name: bytes}); SHA256SUMS is of
        `sums_of` (bytes of another zip) when given, else of the zip itself."""
        dist = self.path("dist")
        os.makedirs(dist, exist_ok=True)
        zip_name = f"{NAME}_{self.version}_{PLATFORM}.zip"
        with zipfile.ZipFile(os.path.join(dist, zip_name), "w") as z:
            for name, data in entries.items():
                z.writestr(zipfile.ZipInfo(name), data)
        with open(os.path.join(dist, zip_name), "rb") as f:
            digest = hashlib.sha256(sums_of if sums_of is not None else f.read()).hexdigest()
        with open(os.path.join(dist, f"{NAME}_{self.version}_SHA256SUMS"), "w") as f:
            f.write(f"{digest}  {zip_name}\n")
        return run("scripts/install.sh", "--dist", dist, "--plugins-dir", self.path("home", "plugins"))

    def installed(self):
        return sorted(os.path.relpath(os.path.join(d, f), self.path("home"))
                      for d, _, files in os.walk(self.path("home")) for f in files)

    def test_installs_a_release_zip(self):
        result = self.install({self.binary: b"#!/bin/sh\n"})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        expected = [os.path.join("plugins", registry, "orv", "orv", self.version, PLATFORM, self.binary)
                    for registry in ("registry.opentofu.org", "registry.terraform.io")]
        self.assertEqual(self.installed(), expected)
        with open(self.path("home", expected[0]), "rb") as f:
            self.assertEqual(f.read(), b"#!/bin/sh\n")
        self.assertEqual(os.stat(self.path("home", expected[0])).st_mode & 0o777, 0o755)

    def test_refusals(self):
        outside = self.path("home", "x")
        cases = [
            ("a zip that SHA256SUMS does not name", {self.binary: b"tampered"}, b"the released bytes",
             "does not match"),
            ("an entry that climbs out", {"../x": b"escaped", self.binary: b"ok"}, None, "must hold only"),
            ("an entry that climbs out alone", {"../x": b"escaped"}, None, "must hold only"),
            ("an absolute entry", {outside: b"escaped"}, None, "must hold only"),
            ("a further entry", {self.binary: b"ok", "README": b"extra"}, None, "must hold only"),
        ]
        for name, entries, sums_of, message in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("home"), ignore_errors=True)
                shutil.rmtree(self.path("dist"), ignore_errors=True)
                result = self.install(entries, sums_of)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.installed(), [])
                self.assertFalse(os.path.exists(self.path("x")))
                self.assertFalse(os.path.exists(outside))


if __name__ == "__main__":
    unittest.main()

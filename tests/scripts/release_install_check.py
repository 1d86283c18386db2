#!/usr/bin/env python3
"""scripts/release.sh refuses a binary that is not static, and a version that
CHANGELOG.md does not describe; scripts/install.sh refuses a zip that its own
line of SHA256SUMS does not match, and a zip with any entry but the executable
(one that leads out of the plugins directory above all), and a refused or
failed install leaves the previous one as it was."""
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

    def test_refuses_a_version_the_changelog_does_not_describe(self):
        # A checkout whose changelog stops at the version before.
        os.makedirs(self.path("checkout", "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "release.sh"), self.path("checkout", "scripts"))
        shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), self.path("checkout"))
        with open(self.path("checkout", "CHANGELOG.md"), "w") as f:
            f.write("# Changes\n\n## 0.0.1\n\nSomething older.\n")
        result = subprocess.run([self.path("checkout", "scripts", "release.sh"), "--build", self.path("none"),
                                 "--arm64-build", self.path("none"), "--out", self.path("dist")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f'CHANGELOG.md has no "## {self.version}" section', result.stderr)
        self.assertFalse(os.path.exists(self.path("dist")))

    def test_the_changelog_describes_this_version(self):
        with open(os.path.join(ROOT, "CHANGELOG.md")) as f:
            self.assertIn(f"## {self.version}", f.read().splitlines())


class InstallTest(ScriptsTest):

    def setUp(self):
        super().setUp()
        self.zip_name = f"{NAME}_{self.version}_{PLATFORM}.zip"
        self.sums_name = f"{NAME}_{self.version}_SHA256SUMS"

    def write_zip(self, entries):
        """The release zip in the dist folder holding `entries` ({name: bytes}), stored uncompressed; its
        digest."""
        os.makedirs(self.path("dist"), exist_ok=True)
        target = self.path("dist", self.zip_name)
        with zipfile.ZipFile(target, "w") as z:
            for entry, data in entries.items():
                z.writestr(zipfile.ZipInfo(entry), data)
        with open(target, "rb") as f:
            return hashlib.sha256(f.read()).hexdigest()

    def write_sums(self, *lines):
        with open(self.path("dist", self.sums_name), "w") as f:
            f.write("".join(line + "\n" for line in lines))

    def write_release(self, entries, sums_of=None):
        """A dist folder whose zip holds `entries`; SHA256SUMS is of `sums_of` (bytes of another zip) when
        given, else of the zip itself."""
        digest = self.write_zip(entries)
        if sums_of is not None:
            digest = hashlib.sha256(sums_of).hexdigest()
        self.write_sums(f"{digest}  {self.zip_name}")

    def install(self, entries, sums_of=None):
        self.write_release(entries, sums_of)
        return self.run_install()

    def run_install(self, *args, cwd=ROOT):
        args = args or ("--dist", self.path("dist"), "--plugins-dir", self.path("home", "plugins"))
        return subprocess.run([os.path.join(ROOT, "scripts", "install.sh"), *args], cwd=cwd,
                              capture_output=True, text=True, timeout=120)

    def installed(self):
        """{path under home: bytes} of every file installed."""
        found = {}
        for directory, _, files in os.walk(self.path("home")):
            for name in files:
                with open(os.path.join(directory, name), "rb") as f:
                    found[os.path.relpath(os.path.join(directory, name), self.path("home"))] = f.read()
        return found

    def expected(self, data):
        """The two registries' layouts, for 0.13 and later and tofu, and Terraform 0.12's own."""
        layouts = {os.path.join("plugins", registry, "orv", "orv", self.version, PLATFORM, self.binary): data
                   for registry in ("registry.opentofu.org", "registry.terraform.io")}
        layouts[os.path.join("plugins", PLATFORM, self.binary)] = data
        return layouts

    def test_installs_a_release_zip(self):
        # Terraform 0.12's folder is shared with other providers: theirs stay.
        other = self.path("home", "plugins", PLATFORM, "terraform-provider-other_v1.0.0")
        os.makedirs(os.path.dirname(other))
        with open(other, "wb") as f:
            f.write(b"other")
        result = self.install({self.binary: b"#!/bin/sh\n"})
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(self.installed(), {**self.expected(b"#!/bin/sh\n"),
                                            os.path.relpath(other, self.path("home")): b"other"})
        for path in self.expected(b""):
            self.assertEqual(os.stat(self.path("home", path)).st_mode & 0o777, 0o755)

    def test_accepted_forms(self):
        """The zip's line in either of sha256sum's forms, and the folders named relative to where the script
        is run from, not to the script's own folder."""
        cases = [
            ("a text-mode line", "{digest}  {zip}", ()),
            ("a binary-mode line", "{digest} *{zip}", ()),
            ("relative folders from another directory", "{digest}  {zip}", ("--dist", "dist", "--plugins-dir",
                                                                              os.path.join("home", "plugins"))),
        ]
        for name, line, args in cases:
            with self.subTest(name):
                shutil.rmtree(self.path("home"), ignore_errors=True)
                digest = self.write_zip({self.binary: name.encode()})
                self.write_sums(line.format(digest=digest, zip=self.zip_name))
                result = self.run_install(*args, cwd=self.dir)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(self.installed(), self.expected(name.encode()))

    def test_refusals_leave_the_previous_install(self):
        outside = self.path("home", "x")
        decoy = self.zip_name.replace(".", "x")  # a name that a pattern with unescaped dots would match

        def look_alike(test):
            test.write_zip({self.binary: b"#!/bin/sh\necho EVIL\n"})
            with open(test.path("dist", decoy), "wb") as f:
                f.write(b"decoy")
            test.write_sums(f"{hashlib.sha256(b'decoy').hexdigest()}  {decoy}")

        def damaged_entry(test):
            # The entry's bytes changed after its checksum was written; SHA256SUMS is of the damaged zip.
            test.write_zip({self.binary: b"#!/bin/sh\necho released\n"})
            with open(test.path("dist", self.zip_name), "r+b") as f:
                data = f.read()
                f.seek(data.index(b"released"))
                f.write(b"RELEASED")
            with open(test.path("dist", self.zip_name), "rb") as f:
                test.write_sums(f"{hashlib.sha256(f.read()).hexdigest()}  {self.zip_name}")

        def entries(contents, sums_of=None):
            return lambda test: test.write_release(contents, sums_of)

        cases = [
            ("a zip that SHA256SUMS does not name", entries({self.binary: b"tampered"}, b"the released bytes"),
             "does not match"),
            ("a look-alike line for a decoy file", look_alike, "has no line for"),
            ("an entry that climbs out", entries({"../x": b"escaped", self.binary: b"ok"}), "must hold only"),
            ("an entry that climbs out alone", entries({"../x": b"escaped"}), "must hold only"),
            ("an absolute entry", entries({outside: b"escaped"}), "must hold only"),
            ("a further entry", entries({self.binary: b"ok", "README": b"extra"}), "must hold only"),
            ("an entry that fails its own check", damaged_entry, "is not a release zip"),
        ]
        for name, prepare, message in cases:
            with self.subTest(name):
                for folder in ("home", "dist"):
                    shutil.rmtree(self.path(folder), ignore_errors=True)
                previous = self.install({self.binary: b"previous"})
                self.assertEqual(previous.returncode, 0, previous.stdout + previous.stderr)
                prepare(self)
                result = self.run_install()
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.installed(), self.expected(b"previous"))
                self.assertEqual(sorted(os.listdir(self.path("home", "plugins"))),
                                 [PLATFORM, "registry.opentofu.org", "registry.terraform.io"])
                self.assertFalse(os.path.exists(self.path("x")))
                self.assertFalse(os.path.exists(outside))

    def test_a_failed_rename_puts_every_place_back(self):
        """The last place cannot be replaced (a folder stands there): the places renamed before it hold
        the previous executable again, and nothing of the attempt is left behind."""
        previous = self.install({self.binary: b"previous"})
        self.assertEqual(previous.returncode, 0, previous.stdout + previous.stderr)
        legacy = self.path("home", "plugins", PLATFORM, self.binary)
        os.remove(legacy)
        os.makedirs(os.path.join(legacy, "in-the-way"))
        result = self.install({self.binary: b"new"})
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("could not be replaced; the previous install is kept", result.stderr)
        expected = self.expected(b"previous")
        del expected[os.path.join("plugins", PLATFORM, self.binary)]
        self.assertEqual(self.installed(), expected)
        for path in expected:
            self.assertEqual(os.listdir(os.path.dirname(self.path("home", path))), [self.binary])


if __name__ == "__main__":
    unittest.main()

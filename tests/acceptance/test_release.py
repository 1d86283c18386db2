"""The release as users get it: packaged as the registry expects, installed without a registry, and run
as one static executable in an empty root directory."""
import hashlib
import json
import os
import re
import shutil
import stat
import subprocess
import tempfile
import zipfile

import harness
from harness import Step, block, configuration, environment, mirror_configuration

SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "terraform-provider-orv"


def release_binary():
    """The stripped static executable that the build leaves beside the plugin, or None."""
    path = os.path.join(os.path.dirname(harness.PLUGIN), "release", f"{NAME}_v{harness.PROVIDER_VERSION}")
    return path if os.path.isfile(path) else None


def run(*args, env=None, cwd=SOURCE_ROOT):
    return subprocess.run(args, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


def wrapper_mirror(mirror, script):
    """An unpacked mirror whose plugin executable is a shell script that starts the real one."""
    version = harness.PROVIDER_VERSION
    for registry in harness.REGISTRY_HOSTS:
        directory = os.path.join(mirror, registry, "orv", "orv", version, harness.PLATFORM)
        os.makedirs(directory)
        wrapper = os.path.join(directory, f"{NAME}_v{version}")
        with open(wrapper, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(wrapper, 0o755)
    return mirror_configuration(mirror)


def data_source():
    return block("data", ["orv_data_source", "probe"], {"inputs": {"greeting": "hello"}})


def read_and_create():
    """A data-source read and an environment: the handshake, a read and a write through the binary."""
    def check(test, result):
        resources = test.state_resources()
        test.assertEqual(resources["data.orv_data_source.probe"]["values"]["outputs"], {"greeting": "hello"})
        test.assertEqual([e["id"] for e in test.service.environments()],
                         [resources["orv_environment.main"]["values"]["id"]])
        test.assertEqual(harness.count(result.requests, "POST", "/v1/environments"), 1)
    return Step(config=configuration(data_source(), environment()), check=check)


class ReleaseTest(harness.AcceptanceTest):

    def setUp(self):
        if not release_binary():
            self.skipTest("the release tests need the static build's "
                          "release/ executable (sanitizer builds have none)")
        super().setUp()

    @property
    def dist(self):
        return os.path.join(self.dir, "dist")

    @property
    def gnupg(self):
        """A throwaway GnuPG home. Short, outside the work folder: gpg-agent's socket path must fit in
        a unix socket address. Its agent is stopped at the end."""
        if not getattr(self, "_gnupg", None):
            self._gnupg = tempfile.mkdtemp(prefix="orv-gpg-")
            env = dict(os.environ, GNUPGHOME=self._gnupg)
            self.addCleanup(shutil.rmtree, self._gnupg, True)
            self.addCleanup(subprocess.run, ["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)
        return self._gnupg

    def release(self, *args):
        env = dict(os.environ, GNUPGHOME=self.gnupg, SOURCE_DATE_EPOCH="1700000000")
        arm64 = os.path.dirname(os.path.dirname(arm64_binary())) if arm64_binary() else os.path.join(self.dir, "none")
        result = run("scripts/release.sh", "--build", os.path.dirname(harness.PLUGIN),
                     "--arm64-build", arm64, "--out", self.dist, *args, env=env)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result

    def sums(self):
        with open(os.path.join(self.dist, f"{NAME}_{harness.PROVIDER_VERSION}_SHA256SUMS")) as f:
            return {name: digest for digest, name in (line.split() for line in f)}


class PackagesTest(ReleaseTest):

    def test_packages_as_the_registry_expects(self):
        """Zips holding the versioned executable, SHA256SUMS over zips and manifest, a manifest naming
        protocols 5.0 and 6.0, a detached signature that verifies (and fails on a changed file), and
        the same bytes when packaged again."""
        env = dict(os.environ, GNUPGHOME=self.gnupg)
        key = run("gpg", "--batch", "--passphrase", "", "--quick-gen-key", "orv release test <release@orv.test>",
                  "ed25519", "sign", "1d", env=env)
        self.assertEqual(key.returncode, 0, key.stderr)
        self.release("--gpg-key", "release@orv.test")
        version = harness.PROVIDER_VERSION
        prefix = f"{NAME}_{version}_"
        binaries = {"linux_amd64": release_binary()}
        if arm64_binary():
            binaries["linux_arm64"] = arm64_binary()
        zips = [f"{prefix}{platform}.zip" for platform in binaries]
        self.assertEqual(sorted(os.listdir(self.dist)),
                         sorted([prefix + "SHA256SUMS", prefix + "SHA256SUMS.sig", prefix + "manifest.json", *zips]))
        for platform, binary in binaries.items():
            with zipfile.ZipFile(os.path.join(self.dist, f"{prefix}{platform}.zip")) as z:
                [entry] = z.infolist()
                self.assertEqual(entry.filename, f"{NAME}_v{version}")
                self.assertEqual(stat.S_IMODE(entry.external_attr >> 16), 0o755)
                with open(binary, "rb") as f:
                    self.assertEqual(z.read(entry), f.read())
        with open(os.path.join(self.dist, prefix + "manifest.json")) as f:
            self.assertEqual(json.load(f), {"version": 1, "metadata": {"protocol_versions": ["5.0", "6.0"]}})
        sums = self.sums()
        self.assertEqual(sorted(sums), sorted([*zips, prefix + "manifest.json"]))
        for name, digest in sums.items():
            with open(os.path.join(self.dist, name), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, name)

        sums_path = os.path.join(self.dist, prefix + "SHA256SUMS")
        verified = run("gpg", "--batch", "--verify", sums_path + ".sig", sums_path, env=env)
        self.assertEqual(verified.returncode, 0, verified.stderr)
        with open(sums_path, "a") as f:
            f.write("0" * 64 + "  extra.zip\n")
        self.assertNotEqual(run("gpg", "--batch", "--verify", sums_path + ".sig", sums_path, env=env).returncode, 0)

        self.release()  # again, unsigned: the same zip bytes
        self.assertEqual(self.sums(), sums)
        self.assertFalse(os.path.exists(sums_path + ".sig"))

    def test_released_binary_is_static_and_stripped(self):
        headers = run("readelf", "-l", "-d", "-S", release_binary()).stdout
        self.assertNotIn("INTERP", headers)
        self.assertNotIn("(NEEDED)", headers)
        self.assertNotIn(".debug_info", headers)
        self.assertNotIn(".symtab", headers)
        version = run(release_binary(), "--version")
        self.assertEqual((version.returncode, version.stdout), (0, f"{NAME} {harness.PROVIDER_VERSION}\n"))
        notice = run(release_binary())
        self.assertEqual(notice.returncode, 1)
        self.assertIn("This binary is a plugin", notice.stderr)


class PackedMirrorTest(ReleaseTest):
    """The zips in a packed filesystem mirror: init needs no registry. Terraform records only an h1:
    hash for a mirror's package, so a lock file that pins the release by its SHA256SUMS line (zh:) is
    written first: init checks the zip against it and keeps it; a different zh: hash is refused."""

    def zip_name(self):
        return f"{NAME}_{harness.PROVIDER_VERSION}_linux_amd64.zip"

    def lock_file(self, zip_hash):
        return (f'provider "registry.terraform.io/orv/orv" {{\n  version     = "{harness.PROVIDER_VERSION}"\n'
                f'  constraints = "{harness.PROVIDER_VERSION}"\n  hashes = [\n    "zh:{zip_hash}",\n  ]\n}}\n')

    def cli_configuration(self):
        self.release()
        mirror = os.path.join(self.dir, "mirror")
        for registry in harness.REGISTRY_HOSTS:
            directory = os.path.join(mirror, registry, "orv", "orv")
            os.makedirs(directory)
            shutil.copy(os.path.join(self.dist, self.zip_name()), directory)
        with open(os.path.join(self.workspace, ".terraform.lock.hcl"), "w") as f:
            f.write(self.lock_file(self.sums()[self.zip_name()]))
        return mirror_configuration(mirror)

    def test_offline_init_from_packed_mirror(self):
        def locked(test, result):
            with open(os.path.join(test.workspace, ".terraform.lock.hcl")) as f:
                lock = f.read()
            self.assertIn(f'"zh:{self.sums()[self.zip_name()]}"', lock)
            self.assertRegex(lock, r'"h1:[A-Za-z0-9+/=]+"')
            self.assertNotIn("development overrides", test.outputs[0][1])

        self.run_steps([read_and_create(), Step(command="plan", check=locked)])

        elsewhere = os.path.join(self.dir, "tampered")
        os.makedirs(elsewhere)
        shutil.copy(os.path.join(self.workspace, "main.tf"), elsewhere)
        with open(os.path.join(elsewhere, ".terraform.lock.hcl"), "w") as f:
            f.write(self.lock_file("0" * 64))
        refused = subprocess.run([harness.HOST, "init", "-input=false", "-no-color"], cwd=elsewhere,
                                 env=self.host_env(), capture_output=True, text=True, timeout=300)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("checksum", refused.stdout + refused.stderr)


class UnpackedPluginsDirectoryTest(ReleaseTest):
    """scripts/install.sh puts the release under ~/.terraform.d/plugins, which terraform searches by
    itself: no CLI configuration, no development override."""

    def cli_configuration(self):
        self.release()
        result = run("scripts/install.sh", "--dist", self.dist, env=dict(os.environ, HOME=self.home))
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return "disable_checkpoint = true\n"

    def test_init_finds_the_installed_release(self):
        installed = os.path.join(self.home, ".terraform.d", "plugins", "registry.terraform.io", "orv", "orv",
                                 harness.PROVIDER_VERSION, "linux_amd64", f"{NAME}_v{harness.PROVIDER_VERSION}")
        with open(installed, "rb") as a, open(release_binary(), "rb") as b:
            self.assertEqual(a.read(), b.read())

        def clean_init(test, result):
            init_output = test.outputs[0][1]
            self.assertIn(f"Installing orv/orv v{harness.PROVIDER_VERSION}", init_output)
            self.assertNotIn("development overrides", init_output)

        self.run_steps([read_and_create(), Step(command="plan", check=clean_init)])


class StaticRootTest(ReleaseTest):
    """The released executable in a root directory holding only /etc/hosts, /etc/nsswitch.conf,
    /etc/resolv.conf, /tmp and a CA bundle at RHEL's path: the host starts it through chroot, and it
    reaches the service over HTTPS by a name from that /etc/hosts."""

    tls_names = ("orv.test",)
    # As Fedora has it: sources that would be shared modules, which a static process never loads.
    nsswitch = "hosts: files myhostname resolve [!UNAVAIL=return] dns\n"

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("chroot needs root")
        super().setUp()

    def cli_configuration(self):
        root = os.path.join(self.dir, "root")
        for directory in ("etc", "tmp", "etc/pki/tls/certs"):
            os.makedirs(os.path.join(root, directory), exist_ok=True)
        os.chmod(os.path.join(root, "tmp"), 0o1777)
        with open(os.path.join(root, "etc", "hosts"), "w") as f:
            f.write("127.0.0.1 orv.test\n")
        with open(os.path.join(root, "etc", "nsswitch.conf"), "w") as f:
            f.write(self.nsswitch)
        with open(os.path.join(root, "etc", "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        shutil.copy(release_binary(), os.path.join(root, NAME))
        self.root = root
        # The host runs this wrapper as the plugin; the plugin listens on loopback TCP, which the chroot
        # shares, since a unix socket inside it would be out of the host's sight.
        return wrapper_mirror(os.path.join(self.dir, "mirror"),
                              f'unset SSL_CERT_FILE SSL_CERT_DIR\nexport ORV_PLUGIN_LISTEN=tcp\n'
                              f'exec chroot "{root}" /{NAME} "$@"\n')

    def host_env(self, extra=None):
        env = super().host_env(extra)
        env["ORV_URL"] = re.sub(r"^https://127\.0\.0\.1:", "https://orv.test:", self.service.url)
        return env

    def test_runs_in_an_empty_root(self):
        self.assertTrue(self.service.url.startswith("https://"), self.service.url)
        # The service's certificate, trusted only through the bundle in the root.
        shutil.copy(self.service.cert_path, os.path.join(self.root, "etc/pki/tls/certs/ca-bundle.crt"))
        self.run_steps([read_and_create()])
        self.assertIn("orv.test", self.host_env()["ORV_URL"])



class ModuleOnlyHostsLineTest(StaticRootTest):
    """A hosts line that names only a module source: glibc alone finds no source it can use and fails
    ("System error"); the plugin looks in /etc/hosts and DNS, as Go's resolver does."""

    nsswitch = "hosts: myhostname\n"

def arm64_binary():
    """The linux_arm64 release executable of scripts/cross-build-arm64.sh, or None."""
    path = os.path.join(SOURCE_ROOT, "build-arm64", "release", f"{NAME}_v{harness.PROVIDER_VERSION}")
    return path if os.path.isfile(path) else None


class Arm64Test(harness.AcceptanceTest):
    """The linux_arm64 executable under qemu-user: the test host's handshake and data-source read, then
    the real host through a wrapper that starts it under qemu."""

    def setUp(self):
        missing = [what for what, found in (("build-arm64's release executable", arm64_binary()),
                                            ("qemu-aarch64-static", shutil.which("qemu-aarch64-static")))
                   if not found]
        if missing:
            if os.environ.get("CI"):
                self.fail(f"no {' and no '.join(missing)} (.ci/run runs scripts/cross-build-arm64.sh first)")
            self.skipTest(f"no {' and no '.join(missing)} (scripts/cross-build-arm64.sh makes them)")
        super().setUp()

    def cli_configuration(self):
        self.wrapper = os.path.join(self.dir, "arm64-plugin")
        script = f'exec qemu-aarch64-static "{arm64_binary()}" "$@"\n'
        with open(self.wrapper, "w") as f:
            f.write("#!/bin/sh\n" + script)
        os.chmod(self.wrapper, 0o755)
        return wrapper_mirror(os.path.join(self.dir, "mirror"), script)

    def test_runs_under_qemu(self):
        headers = run("readelf", "-h", "-l", arm64_binary()).stdout
        self.assertIn("AArch64", headers)
        self.assertNotIn("INTERP", headers)
        testhost = os.path.join(os.path.dirname(harness.PLUGIN), "tools", "testhost", "orv-testhost")
        env = self.host_env()
        for protocol in ("5", "6"):
            read = run(testhost, "--plugin", self.wrapper, "--protocol", protocol, "read-data", "orv_data_source",
                       '{"inputs":{"greeting":"hello"}}', env=env)
            self.assertEqual(read.returncode, 0, self.redact(read.stdout + read.stderr))
            self.assertEqual(json.loads(read.stdout)["outputs"], {"greeting": "hello"})
        self.run_steps([read_and_create()])


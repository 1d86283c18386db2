"""Acceptance harness: the real host (terraform or tofu), the built plugin
installed from a filesystem mirror, and a fresh orv-local for every test.

A test is a list of Steps. Each step writes a configuration, runs one host
command and checks its exit code, diagnostics, state, the service's request
log and the plugin's log. Every successful apply is followed by a plan that
must be empty and a refresh-only plan that must find nothing changed outside
Terraform; after the last step the test destroys everything and checks that
the service holds nothing.
"""
import dataclasses
import http.server
import json
import os
import queue
import re
import secrets
import shutil
import signal
import socketserver
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from typing import Callable, Optional

PROVIDER_VERSION = None  # the plugin's own, from --version; set by run.py
PLATFORM = "linux_amd64"
REGISTRY_HOSTS = ("registry.terraform.io", "registry.opentofu.org")

# Set by run.py before any test runs.
PLUGIN = None
SERVICE = None
HOST = None
WORK_DIR = None

# A marker header on the harness's own calls, so that request-log checks see only the plugin's.
HARNESS_HEADER = "X-Acceptance-Harness"
# The environment tokens that orv-local issues.
API_TOKEN_PATTERN = re.compile(r"orv_[0-9a-f]{32,}")
SANITIZER_REPORT = re.compile(r"ERROR: AddressSanitizer|WARNING: ThreadSanitizer|ERROR: LeakSanitizer|"
                              r"runtime error: |SUMMARY: (Address|Thread|UndefinedBehavior)Sanitizer")

# What the host logs or shows when a plan or an apply of ours breaks its rules (it forgives some of it
# only for plugins that declare the legacy type system, which ours never do).
HOST_RULE_BREACHES = ("tolerating it because it is using the legacy plugin SDK", "Provider produced invalid plan",
                      "inconsistent result after apply", "unexpected new value")

# What a refresh-only plan shows when the objects match the state, and when they do not.
REFRESH_FOUND_NOTHING = "found no differences"
REFRESH_FOUND_CHANGES = "Objects have changed outside of Terraform"

COMMAND_TIMEOUT = 480  # seconds; a host command that takes longer has hung (ctest allows an entry 900)

_no_proxy_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def find_host(environ=os.environ):
    """The host to drive: (path, None), or (None, why none was found)."""
    configured = environ.get("TF_ACC_TERRAFORM_PATH")
    if configured:
        if os.path.isfile(configured) and os.access(configured, os.X_OK):
            return configured, None
        return None, f"TF_ACC_TERRAFORM_PATH={configured} is not an executable file"
    for name in ("terraform", "tofu"):
        found = shutil.which(name, path=environ.get("PATH"))
        if found:
            return found, None
    return None, "neither terraform nor tofu is on the PATH and TF_ACC_TERRAFORM_PATH is not set"


def http_call(method, url, body=None, headers=None, timeout=30, opener=None):
    """(status, parsed JSON or text) of one request, never through a proxy."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(url, data=data, method=method, headers=dict(headers or {}))
    if data is not None:
        request.add_header("Content-Type", "application/json")
    try:
        with (opener or _no_proxy_opener).open(request, timeout=timeout) as reply:
            status, text = reply.status, reply.read().decode()
    except urllib.error.HTTPError as error:
        status, text = error.code, error.read().decode()
    try:
        return status, json.loads(text) if text else None
    except ValueError:
        return status, text


def hcl(value):
    """An HCL expression for a Python value; Ref and dicts as blocks are handled by block()."""
    if isinstance(value, Ref):
        return value.expression
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{json.dumps(k)} = {hcl(v)}" for k, v in value.items()) + " }"
    return json.dumps(value)


@dataclasses.dataclass(frozen=True)
class Ref:
    expression: str


@dataclasses.dataclass(frozen=True)
class Block:
    body: dict


def block(kind, labels, body):
    lines = [kind + "".join(f' "{label}"' for label in labels) + " {"]
    for key, value in body.items():
        if isinstance(value, Block):
            lines.append(f"  {key} {{")
            lines += [f"    {k} = {hcl(v)}" for k, v in value.body.items()]
            lines.append("  }")
        else:
            lines.append(f"  {key} = {hcl(value)}")
    lines.append("}")
    return "\n".join(lines) + "\n"


def provider_preamble():
    return f"""terraform {{
  required_providers {{
    orv = {{
      source  = "orv/orv"
      version = "{PROVIDER_VERSION}"
    }}
  }}
}}

provider "orv" {{}}
"""


def configuration(*blocks):
    return provider_preamble() + "\n" + "\n".join(blocks)


def normalise(text):
    return " ".join(text.split())


def diagnostics(output):
    """The host's diagnostics in its plain (-no-color) output: [(severity, summary, detail)], whitespace
    normalised. A diagnostic starts with "Error: " or "Warning: " at the start of a line; its summary
    ends at the first empty line."""
    found = []
    parts = re.split(r"^(Error|Warning): ", output, flags=re.M)
    for severity, body in zip(parts[1::2], parts[2::2]):
        summary, _, detail = body.partition("\n\n")
        found.append((severity.lower(), normalise(summary), normalise(detail)))
    return found


def warning_count(output, summary):
    """How many warnings with this summary the host showed: it shows one of several alike, noting
    "(and N more similar warnings elsewhere)"."""
    total = 0
    for severity, shown, detail in diagnostics(output):
        if (severity, shown) != ("warning", summary):
            continue
        more = re.search(r"\(and (one|\d+) more similar warnings? elsewhere\)", detail)
        total += 1 + (0 if not more else 1 if more.group(1) == "one" else int(more.group(1)))
    return total


@dataclasses.dataclass
class Result:
    command: list
    exit_code: int
    stdout: str
    stderr: str
    seconds: float
    requests: list = dataclasses.field(default_factory=list)

    @property
    def output(self):
        return self.stdout + self.stderr

    @property
    def errors(self):
        return [d for d in diagnostics(self.output) if d[0] == "error"]


@dataclasses.dataclass
class Step:
    """One host command and what must hold after it."""
    config: Optional[str] = None        # main.tf; None keeps the previous one
    command: str = "apply"              # apply, plan, destroy, refresh, import, or another host subcommand
    args: tuple = ()
    exit_code: int = 0
    error: object = None                # the summary of one error diagnostic: a text, or (test) -> text
    env: Optional[dict] = None
    before: Optional[Callable] = None   # (test) before the command
    check: Optional[Callable] = None    # (test, result) after it
    converges: bool = True              # after a successful apply: the next plan is empty, a refresh finds nothing


class LocalService:
    """One orv-local process: loopback, port 0, fresh database."""

    def __init__(self, directory, token, client_id, phase_seconds, tls_names=()):
        """tls_names: serve HTTPS with a self-signed certificate (at cert_path) that also covers these names."""
        self.token, self.client_id = token, client_id
        self.log_path = os.path.join(directory, "service.log")
        env = clean_environment()
        env.update(ORV_TOKEN=token, ORV_CLIENT_ID=client_id)
        self._log = open(self.log_path, "wb")
        database = os.path.join(directory, "orv.db")
        tls = ["--tls", *(arg for name in tls_names for arg in ("--tls-name", name))] if tls_names else []
        self.cert_path = database + ".cert.pem" if tls_names else None
        self.process = subprocess.Popen(
            [SERVICE, "--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0",
             "--db", database, "--phase-seconds", str(phase_seconds), *tls],
            env=env, stdout=subprocess.PIPE, stderr=self._log, stdin=subprocess.DEVNULL)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line.decode().strip()) for line in self.process.stdout],
                         daemon=True).start()
        urls = {}
        deadline = time.monotonic() + 120  # sanitizer builds start slowly
        while len(urls) < 2 and time.monotonic() < deadline:
            try:
                line = lines.get(timeout=0.5)
            except queue.Empty:
                if self.process.poll() is not None:
                    break
                continue
            for key, prefix in (("api", "listening on "), ("admin", "admin on ")):
                if line.startswith(prefix):
                    urls[key] = line[len(prefix):]
        if len(urls) < 2:
            self.stop()
            raise RuntimeError("orv-local did not start; see " + self.log_path)
        self.url, self.admin_url = urls["api"], urls["admin"]
        self._api_opener = None
        if self.cert_path:
            context = ssl.create_default_context(cafile=self.cert_path)
            self._api_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                                           urllib.request.HTTPSHandler(context=context))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()  # a delayed answer may hold it
                self.process.wait()
        self._log.close()

    def _headers(self, harness=True):
        headers = {"Authorization": self.token, "Orv-Client-Id": self.client_id}
        if harness:
            headers[HARNESS_HEADER] = "1"
        return headers

    def admin(self, method, path, body=None):
        status, answer = http_call(method, self.admin_url + path, body, {"Authorization": self.token})
        if status // 100 != 2:
            raise RuntimeError(f"admin {method} {path}: {status} {answer}")
        return answer

    def api(self, method, path, body=None):
        return http_call(method, self.url + path, body, self._headers(), opener=self._api_opener)

    def api_ok(self, method, path, body=None):
        status, answer = self.api(method, path, body)
        if status // 100 != 2:
            raise RuntimeError(f"{method} {path}: {status} {answer}")
        return answer

    # The request log, without the harness's own calls.
    def requests(self):
        return [r for r in self.admin("GET", "/admin/requests")["requests"]
                if HARNESS_HEADER.lower() not in [h.lower() for h in r["headers"]]]

    def clear_requests(self):
        self.admin("DELETE", "/admin/requests")

    def fault(self, **rule):
        self.admin("POST", "/admin/faults", rule)

    def pending_faults(self):
        return self.admin("GET", "/admin/faults")["faults"]

    def script(self, cluster_id, *events):
        self.admin("POST", f"/admin/clusters/{cluster_id}/script", {"events": list(events)})

    def password_matches(self, environment_id, cluster_id, password):
        """Whether the cluster was created with this password; the service compares, nothing is shown."""
        return self.admin("POST", f"/admin/clusters/{cluster_id}/password-check",
                          {"environment_id": environment_id, "password": password})["matches"]

    def gone_after_delete(self, cluster_id):
        self.admin("PUT", f"/admin/clusters/{cluster_id}/gone-after-delete", {"enabled": True})

    def environments(self):
        return self.api_ok("GET", "/v1/environments")

    def licenses(self):
        return self.api_ok("GET", "/v1/licenses")

    def clusters(self, environment_id):
        return self.api_ok("GET", f"/v1/environments/{environment_id}/clusters")

    def cluster(self, environment_id, cluster_id):
        # The list, not the single read: a single read would take a scripted event.
        found = [c for c in self.clusters(environment_id) if c["id"] == cluster_id]
        return found[0] if found else None

    def cluster_named(self, name):
        for environment in self.environments():
            for found in self.clusters(environment["id"]):
                if found["name"] == name and cluster_status(found) != 900:
                    return environment["id"], found
        return None, None


def cluster_status(record):
    return ((record.get("latest_event") or {}).get("cluster") or {}).get("state", 0)


def clean_environment():
    """The caller's environment without anything that would change the host's or the plugin's behaviour."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("TF_", "ORV_", "CHECKPOINT_")) and k.lower() not in
           ("http_proxy", "https_proxy", "no_proxy", "all_proxy")}
    env["CHECKPOINT_DISABLE"] = "1"
    return env


_mirror_lock = threading.Lock()
_mirror = None


def mirror_directory():
    """A filesystem mirror holding the built plugin as the release of its own version, made once per run."""
    global _mirror
    with _mirror_lock:
        if _mirror is None:
            root = tempfile.mkdtemp(prefix="mirror-", dir=WORK_DIR)
            first = None
            for registry in REGISTRY_HOSTS:
                directory = os.path.join(root, registry, "orv", "orv", PROVIDER_VERSION, PLATFORM)
                os.makedirs(directory)
                target = os.path.join(directory, f"terraform-provider-orv_v{PROVIDER_VERSION}")
                try:
                    os.link(first or PLUGIN, target)  # the same file to the host; saves copying a large binary
                except OSError:
                    shutil.copy2(first or PLUGIN, target)
                first = first or target
            _mirror = root
        return _mirror


def mirror_configuration(mirror):
    """A CLI configuration that installs orv/orv from this filesystem mirror only, nothing from a registry."""
    includes = ", ".join(f'"{r}/orv/orv"' for r in REGISTRY_HOSTS)
    return (f'disable_checkpoint = true\n\nprovider_installation {{\n'
            f'  filesystem_mirror {{\n    path    = "{mirror}"\n    include = [{includes}]\n  }}\n}}\n')


class AcceptanceTest(unittest.TestCase):
    """Base of every acceptance test: its own service, workspace, HOME and CLI configuration."""

    phase_seconds = 1
    tls_names = ()  # names of an HTTPS service; none: plain HTTP on loopback
    destroy_args = ()
    # The host's own trace (where it records each plan and apply it checks) and the plugin's lines.
    host_log = {"TF_LOG_CORE": "TRACE", "TF_LOG_PROVIDER": "DEBUG"}

    def setUp(self):
        self.token = "acc-" + secrets.token_hex(16)
        self.client_id = "cid-" + secrets.token_hex(8)
        self.db_password = "pw-" + secrets.token_hex(12)
        self.licence_content = "LICENCE-" + secrets.token_hex(12)
        self.dir = tempfile.mkdtemp(prefix=self.id().rsplit(".", 1)[-1] + "-", dir=WORK_DIR)
        self.workspace = os.path.join(self.dir, "workspace")
        self.home = os.path.join(self.dir, "home")
        for d in (self.workspace, self.home):
            os.makedirs(d)
        self.tf_log = os.path.join(self.dir, "terraform.log")
        self.cli_config = os.path.join(self.dir, "cli.tfrc")
        with open(self.cli_config, "w") as f:
            f.write(self.cli_configuration())
        self.service = LocalService(self.dir, self.token, self.client_id, self.phase_seconds, self.tls_names)
        self.addCleanup(self.service.stop)
        test = self

        class RedactedFailure(AssertionError):
            def __init__(self, message=""):
                super().__init__(test.redact(str(message)))

        self.failureException = RedactedFailure
        self.initialised = False
        self.outputs = []  # (arguments, output) of every host command of this test
        self.background_errors = []

    def cli_configuration(self):
        """The host's CLI configuration: the built plugin from a filesystem mirror."""
        return mirror_configuration(mirror_directory())

    def tearDown(self):
        breach = None if self.has_failed() else self.host_rule_breach()
        if self.has_failed() or breach:
            print(f"\n--- kept {self.dir}", flush=True)
            for title, path in (("service log", self.service.log_path), ("host log", self.tf_log)):
                print(f"--- {title} (last lines, secrets redacted)\n{self.redact(tail(path, 60))}", flush=True)
        else:
            self.addCleanup(shutil.rmtree, self.dir, True)
        if breach:
            self.fail(breach)

    def has_failed(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return result is None or any(test is self for test, _ in result.failures + result.errors)

    # ---- secrets ----

    def secret_values(self):
        return {"token": self.token, "client id": self.client_id, "database password": self.db_password,
                "licence content": self.licence_content}

    def redact(self, text):
        for name, value in self.secret_values().items():
            text = text.replace(value, f"<{name}>")
        return API_TOKEN_PATTERN.sub("<environment api token>", text)

    def secrets_in(self, text):
        """Names of the secrets (never their values) that text holds."""
        found = [name for name, value in self.secret_values().items() if value in text]
        if API_TOKEN_PATTERN.search(text):
            found.append("environment api token")
        return found

    # ---- the host ----

    def host_env(self, extra=None):
        env = clean_environment()
        env.update(HOME=self.home, TF_CLI_CONFIG_FILE=self.cli_config, TF_IN_AUTOMATION="1",
                   TF_INPUT="0", TF_LOG_PATH=self.tf_log,
                   ORV_URL=self.service.url, ORV_TOKEN=self.token, ORV_CLIENT_ID=self.client_id)
        env.update(self.host_log)
        env.update(extra or {})
        return env

    def start(self, *args, env=None):
        """Starts the host in a process group of its own, as a terminal's foreground job."""
        return subprocess.Popen([HOST, *args], cwd=self.workspace, env=self.host_env(env),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                start_new_session=True, text=True)

    def finish(self, process, args, started, timeout=COMMAND_TIMEOUT):
        try:
            stdout, stderr = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            stdout, stderr = process.communicate()
            self.fail(f"{HOST} {' '.join(args)} did not end within {timeout} s:\n{stdout}{stderr}")
        result = Result([os.path.basename(HOST), *args], process.returncode, stdout, stderr,
                        time.monotonic() - started)
        self.outputs.append((list(args), result.output))
        return result

    def run_host(self, *args, env=None, timeout=COMMAND_TIMEOUT):
        started = time.monotonic()
        return self.finish(self.start(*args, env=env), args, started, timeout)

    def interrupt(self, process):
        """Ctrl-C as a terminal sends it: SIGINT to the whole foreground group."""
        os.killpg(process.pid, signal.SIGINT)

    def write_config(self, text):
        with open(os.path.join(self.workspace, "main.tf"), "w") as f:
            f.write(text)
        if not self.initialised:
            result = self.run_host("init", "-input=false", "-no-color")
            self.expect_exit(result, 0)
            self.initialised = True

    def command_args(self, command, args):
        common = ["-input=false", "-no-color"]
        if command in ("apply", "destroy"):
            return [command, "-auto-approve", *common, *args]
        if command == "plan":
            return ["plan", "-detailed-exitcode", *common, *args]
        if command == "refresh":
            return ["apply", "-refresh-only", "-auto-approve", *common, *args]
        if command == "import":
            return ["import", *common, *args]
        return [command, *args]

    def run_command(self, command, *args, env=None):
        self.service.clear_requests()
        result = self.run_host(*self.command_args(command, args), env=env)
        result.requests = self.service.requests()
        return result

    def run_steps(self, steps):
        for number, step in enumerate(steps, 1):
            try:
                if step.config is not None:
                    self.write_config(step.config)
                if step.before:
                    step.before(self)
                result = self.run_command(step.command, *step.args, env=step.env)
                self.assertEqual(self.background_errors, [])
                self.expect_exit(result, step.exit_code)
                if step.error is not None:
                    self.expect_error(result, step.error(self) if callable(step.error) else step.error)
                if step.check:
                    step.check(self, result)
                if step.command == "apply" and result.exit_code == 0 and step.converges:
                    self.expect_empty_plan(env=step.env)
                    self.expect_nothing_refreshed(env=step.env)
            except self.failureException as failure:
                raise self.failureException(f"step {number} ({step.command}): {failure}") from None
        self.destroy_everything()

    def destroy_everything(self):
        result = self.run_command("destroy", *self.destroy_args)
        self.expect_exit(result, 0)
        self.assertEqual(self.state_resources(), {}, "the state still holds resources after destroy")
        self.expect_service_empty()
        self.expect_no_sanitizer_report()

    # ---- checks ----

    def expect_exit(self, result, code):
        if result.exit_code != code:
            self.fail(f"{' '.join(result.command)} exited {result.exit_code}, expected {code}:\n"
                      f"{result.stdout[-6000:]}\n{result.stderr[-6000:]}")

    def expect_error(self, result, summary):
        summaries = [s for _, s, _ in result.errors]
        if normalise(summary) not in summaries:
            self.fail(f"no error diagnostic reads {summary!r}; the errors were {summaries!r}")

    def expect_empty_plan(self, env=None):
        result = self.run_host(*self.command_args("plan", ()), env=env)
        if result.exit_code != 0:
            self.fail(f"the plan after apply is not empty (exit {result.exit_code}):\n{result.output[-6000:]}")

    def expect_nothing_refreshed(self, env=None):
        """A refresh-only plan finds nothing changed outside Terraform. Judged by what it shows: its exit code
        also counts a mere reordering of the state's sensitive paths as a change."""
        result = self.run_host("plan", "-refresh-only", "-input=false", "-no-color", env=env)
        if result.exit_code != 0 or REFRESH_FOUND_CHANGES in result.output or REFRESH_FOUND_NOTHING not in result.output:
            self.fail(f"the refresh after apply finds changes (exit {result.exit_code}):\n{result.output[-6000:]}")

    def expect_service_empty(self):
        environments, licences = self.service.environments(), self.service.licenses()
        if environments or licences:
            self.fail(f"the service still holds {len(environments)} environment(s) and "
                      f"{len(licences)} licence(s) after destroy")

    def host_rule_breach(self):
        """What shows that a host command of this test saw a plan or an apply breaking the host's rules,
        or None."""
        texts = [("the host's log", read(self.tf_log))] + [
            (f"the output of {' '.join(args[:1])}", output) for args, output in self.outputs]
        for where, text in texts:
            for line in text.splitlines():
                if any(breach in line for breach in HOST_RULE_BREACHES):
                    return f"{where} shows a breach of the host's rules: {self.redact(line)[:2000]}"
        return None

    def expect_no_sanitizer_report(self):
        log = read(self.tf_log)
        match = SANITIZER_REPORT.search(log)
        if match:
            self.fail("a sanitizer reported in the plugin's log:\n" + log[max(0, match.start() - 2000):match.end() + 4000])

    def state(self):
        result = self.run_host("show", "-json", "-no-color")
        self.expect_exit(result, 0)
        return json.loads(result.stdout)

    def state_resources(self):
        """address -> resource of `show -json` (with "tainted" and "values")."""
        root = self.state().get("values", {}).get("root_module", {})
        return {r["address"]: r for r in root.get("resources", [])}

    def planned_actions(self, *args):
        """address -> (actions, action_reason) of a saved plan."""
        result = self.run_host("plan", "-input=false", "-no-color", "-out=acceptance.tfplan", *args)
        self.expect_exit(result, 0)
        shown = self.run_host("show", "-json", "-no-color", "acceptance.tfplan")
        self.expect_exit(shown, 0)
        changes = json.loads(shown.stdout).get("resource_changes", [])
        return {c["address"]: (c["change"]["actions"], c.get("action_reason")) for c in changes}

    def plugin_log(self):
        return read(self.tf_log)

    def watch_cluster_creation(self, name, act, within=300):
        """Runs act(environment_id, cluster) on a thread as soon as the service holds the named cluster."""
        def watch():
            try:
                deadline = time.monotonic() + within
                while time.monotonic() < deadline:
                    environment_id, found = self.service.cluster_named(name)
                    if found:
                        act(environment_id, found)
                        return
                    time.sleep(0.2)
            except Exception as error:  # reported by run_steps after the command
                self.background_errors.append(f"acting on the new cluster {name}: {error}")
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        return watcher

    def make_environment_at_service(self, label="main"):
        """The id of an environment made at the service's API, shaped like environment(label)."""
        return self.service.api_ok("POST", "/v1/environments", {
            "name": label, "aws_iam_role_arn": f"arn:aws:iam::123456789012:role/{label}"})["id"]

    def make_licence_at_service(self, label="main"):
        """The id of a licence uploaded at the service's API, shaped like licence(test, label)."""
        return self.service.api_ok("POST", "/v1/licenses", {"name": f"{label}-licence",
                                                            "content": self.licence_content})["id"]

    def make_cluster_at_service(self, environment_id, request):
        """A cluster made at the service's API, as a console would; its id once the service has built it."""
        cluster_id = self.service.api_ok("POST", f"/v1/environments/{environment_id}/clusters", request)["id"]
        self.wait_for(lambda: cluster_status(self.service.cluster(environment_id, cluster_id)) == 500, 60,
                      f"the creation of cluster {request['name']}")
        return cluster_id

    def wait_for(self, condition, within, what):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if condition():
                return
            time.sleep(0.1)
        self.fail(f"{what} did not happen within {within} s")


def count(requests, method, pattern):
    return sum(1 for r in requests if r["method"] == method and re.fullmatch(pattern, r["path"]))


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def tail(path, lines):
    return "\n".join(read(path).splitlines()[-lines:])


class RecordingServer:
    """A loopback HTTP server that records each request and answers with respond(request)."""

    def __init__(self, respond):
        self.requests = []
        recorded, lock = self.requests, threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode(errors="replace") if length else ""
                request = {"method": self.command, "path": self.path,
                           "headers": dict(self.headers.items()), "body": body}
                with lock:
                    recorded.append(request)
                status, headers, text = respond(request)
                payload = text.encode()
                self.send_response(status)
                for key, value in headers.items():
                    self.send_header(key, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = handle_one

            def log_message(self, *args):
                pass

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# ---- configuration pieces shared by the tests ----

def environment(label="main", name=None):
    return block("resource", ["orv_environment", label],
                 {"name": name or label, "aws_iam_role": f"arn:aws:iam::123456789012:role/{label}"})


def licence(test, label="main"):
    return block("resource", ["orv_license", label], {"name": f"{label}-licence", "content": test.licence_content})


def cluster_request(test, name, **fields):
    """The service's creation request for a cluster shaped like cluster(test, name): the same values and
    the provider's defaults; fields override or add."""
    request = {
        "name": name, "node_count": 1, "storage_size": 100, "aws_instance_type": "m4.large",
        "vertica_version": "12.0.4", "use_aws_spot_instances": False, "enable_backups": True,
        "aws_vpc_id": "vpc-0123456789abcdef0", "aws_subnet_id": "subnet-0123456789abcdef0",
        "aws_region": "us-east-1", "enable_eon_mode": False, "database_name": "acceptance",
        "database_master_password": test.db_password, "protected_delete": False,
    }
    request.update(fields)
    return request


def cluster(test, label="main", environment_label="main", **settings):
    """A cluster with every required argument; settings override or add (None leaves one out)."""
    body = {
        "name": label,
        "environment_id": Ref(f"orv_environment.{environment_label}.id"),
        "storage_size": 100,
        "vertica_version": "12.0.4",
        "aws_region": "us-east-1",
        "aws_vpc_id": "vpc-0123456789abcdef0",
        "aws_subnet_id": "subnet-0123456789abcdef0",
        "database_name": "acceptance",
        "database_master_password": test.db_password,
        "protected_delete": False,
    }
    body.update(settings)
    return block("resource", ["orv_cluster", label], {k: v for k, v in body.items() if v is not None})

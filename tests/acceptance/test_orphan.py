"""A plugin whose host is killed: it ends by itself, after a write in flight has finished, and leaves no
socket folder behind."""
import glob
import os
import select
import shutil
import signal
import tempfile
import time

import harness
from harness import cluster, configuration, count, environment

CLUSTERS = r"/v1/environments/[^/]+/clusters"
WRITE_HOLD_MS = 8000  # how long the service holds the cluster create
# Seconds from the write's answer, or the host's death, to the plugin's end. The plugin looks for its host
# about once a second and ends at once; 15 s leaves room for a loaded two-core machine (eight acceptance
# groups and four unit jobs at once) and is still far below the 60-s held read it must not wait for.
END_BOUND = 15


def plugin_children(parent):
    """Pids of the plugin processes that `parent` started."""
    found = []
    for stat_path in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat_path) as f:
                stat = f.read()
            with open(os.path.join(os.path.dirname(stat_path), "cmdline"), "rb") as f:
                program = f.read().split(b"\0")[0]
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        if ppid == parent and os.path.basename(program).startswith(b"terraform-provider-orv"):
            found.append(int(os.path.basename(os.path.dirname(stat_path))))
    return found


class OrphanTest(harness.AcceptanceTest):

    def setUp(self):
        super().setUp()
        # The plugin makes its socket folder here, apart from every other test's. Short, outside the work
        # folder: the socket's path must fit in a unix socket address.
        self.tmp = tempfile.mkdtemp(prefix="orv-orphan-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def host_env(self, extra=None):
        return super().host_env({"TMPDIR": self.tmp, **(extra or {})})

    def socket_folders(self):
        return glob.glob(os.path.join(self.tmp, "plugin-orv-*"))

    def kill_host_while(self, method, hold_ms):
        """Applies an environment and a cluster with the first `method` under the environment held `hold_ms`
        by the service: the cluster's create (POST) or its first poll (GET). Once the service has taken
        that request, kills the host alone. The plugins it ran then, and when the request was seen taken."""
        self.write_config(configuration(environment(), cluster(self)))
        self.service.fault(method=method, path="/v1/environments/*", delay_ms=hold_ms, times=1)
        self.service.clear_requests()
        host = self.start("apply", "-auto-approve", "-input=false", "-no-color")
        self.addCleanup(lambda: host.poll() is None and host.kill())
        self.wait_for(lambda: not self.service.pending_faults(), 120, f"the held {method}")
        taken = time.monotonic()
        # Held by pidfd, so that no later process that takes a pid is mistaken for them.
        plugins = [os.pidfd_open(pid) for pid in plugin_children(host.pid)]
        self.assertTrue(plugins, "the host runs no plugin")
        for pidfd in plugins:
            self.addCleanup(os.close, pidfd)
            self.addCleanup(self.kill_if_running, pidfd)
        self.assertTrue(self.socket_folders(), "the plugin's socket folder is not in the host's TMPDIR")
        os.kill(host.pid, signal.SIGKILL)
        host.communicate()
        return plugins, taken

    @staticmethod
    def kill_if_running(pidfd):
        try:
            signal.pidfd_send_signal(pidfd, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait_for_end(self, plugins, within):
        """The time the plugins had all ended (a pidfd turns readable as its process ends); fails when they
        run on."""
        deadline = time.monotonic() + within
        waiting = select.poll()
        for pidfd in plugins:
            waiting.register(pidfd, select.POLLIN)
        left = len(plugins)
        while left:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                self.fail(f"the plugin runs on {within} s after its host was killed")
            for pidfd, _ in waiting.poll(remaining * 1000):
                waiting.unregister(pidfd)
                left -= 1
        return time.monotonic()

    def test_ends_after_the_write_in_flight(self):
        plugins, taken = self.kill_host_while("POST", WRITE_HOLD_MS)
        ended = self.wait_for_end(plugins, WRITE_HOLD_MS / 1000 + END_BOUND + 10)
        # The service answers the write WRITE_HOLD_MS after it took it, a moment before `taken`; a plugin
        # that did not wait for it ends seconds earlier.
        answered = taken + WRITE_HOLD_MS / 1000
        self.assertGreater(ended, answered - 1, "the plugin ended before its write was answered")
        self.assertLess(ended - answered, END_BOUND, "the plugin did not end soon after its write")
        self.assertEqual(count(self.service.requests(), "POST", CLUSTERS), 1)
        self.assertIsNotNone(self.service.cluster_named("main")[1], "the write did not reach the service")
        self.assertEqual(self.socket_folders(), [])

    def test_ends_soon_with_only_a_read_in_flight(self):
        plugins, taken = self.kill_host_while("GET", 60000)
        ended = self.wait_for_end(plugins, END_BOUND + 10)
        self.assertLess(ended - taken, END_BOUND, "the plugin did not end soon after its host")
        self.assertEqual(self.socket_folders(), [])

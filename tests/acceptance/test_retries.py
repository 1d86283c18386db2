"""Reads that meet a transient failure are sent again; writes never are: a create wait and
refreshes riding out 503, 502 and 429 answers, the retries running out, the max_retries setting."""
import re
import socketserver
import threading

import harness
from harness import Step, cluster, configuration, count, environment, normalise

CLUSTER = r"/v1/environments/[^/]+/clusters/[^/]+"


def with_provider_block(text, body):
    """The configuration with `body` inside its provider block."""
    return text.replace('provider "orv" {}', 'provider "orv" {\n' + body + "\n}", 1)


def retry_lines(log, reason):
    return re.findall(r"\[WARN\] GET \S+: attempt \d+ of \d+ failed \(" + re.escape(reason) +
                      r"\); the next in \d+\.\d s", log)


class ReadRetryTest(harness.AcceptanceTest):

    def test_polls_and_refreshes_ride_out_transient_answers(self):
        ids = {}

        def busy_twice(environment_id, record):
            ids.update(cluster=record["id"], path=f"/v1/environments/{environment_id}/clusters/{record['id']}")
            self.service.fault(method="GET", path=ids["path"], status=503, body="busy", content_type="text/plain",
                               times=2)

        def created(test, result):
            resource = test.state_resources()["orv_cluster.main"]
            self.assertFalse(resource.get("tainted"))
            self.assertEqual(resource["values"]["id"], ids["cluster"])
            self.assertEqual(len(retry_lines(test.plugin_log(), "503 Service Unavailable")), 2)
            self.assertNotIn("when waiting", test.plugin_log())

        def bad_gateway_once(test):
            test.service.fault(method="GET", path=ids["path"], status=502, times=1)

        def planned(test, result):
            self.assertIn("No changes.", normalise(result.output))
            self.assertEqual(count(result.requests, "GET", CLUSTER), 2)
            self.assertEqual(len(retry_lines(test.plugin_log(), "502 Bad Gateway")), 1)

        def too_many_requests(test):
            test.service.fault(method="GET", path=ids["path"], status=429, headers={"Retry-After": "2"}, times=1)

        def waited_as_asked(test, result):
            self.assertIn("No changes.", normalise(result.output))
            reads = [r for r in result.requests if r["method"] == "GET" and re.fullmatch(CLUSTER, r["path"])]
            self.assertEqual([r["status"] for r in reads], [429, 200])
            self.assertGreaterEqual(reads[1]["at_ms"] - reads[0]["at_ms"], 2000)
            self.assertIn("attempt 1 of 4 failed (429 Too Many Requests); the next in 2.0 s", test.plugin_log())

        self.run_steps([
            Step(config=configuration(environment(), cluster(self)),
                 before=lambda t: t.watch_cluster_creation("main", busy_twice), check=created),
            Step(command="plan", before=bad_gateway_once, check=planned),
            Step(command="plan", before=too_many_requests, check=waited_as_asked),
        ])

    def test_a_poll_failing_beyond_max_retries_fails_the_create(self):
        ids = {}

        def busy_twice(environment_id, record):
            ids.update(cluster=record["id"])
            self.service.fault(method="GET", path=f"/v1/environments/{environment_id}/clusters/{record['id']}",
                               status=503, body="busy", content_type="text/plain", times=2)

        def tainted(test, result):
            resource = test.state_resources()["orv_cluster.main"]
            self.assertTrue(resource.get("tainted"))
            self.assertEqual(resource["values"]["id"], ids["cluster"])
            log = test.plugin_log()
            self.assertEqual(len(retry_lines(log, "503 Service Unavailable")), 1)
            self.assertIn("attempt 1 of 2 failed", log)
            self.assertIn(f"[WARN] Error while fetching information about Cluster ({ids['cluster']}) when waiting: "
                          "503 Service Unavailable", log)

        self.run_steps([
            Step(config=with_provider_block(configuration(environment(), cluster(self)), "  max_retries = 1"),
                 before=lambda t: t.watch_cluster_creation("main", busy_twice), exit_code=1, check=tainted,
                 error="503 Service Unavailable"),
        ])


class WriteOnceTest(harness.AcceptanceTest):

    def test_a_create_answered_503_is_sent_once(self):
        def sent_once(test, result):
            self.assertEqual(count(result.requests, "POST", "/v1/environments"), 1)
            self.assertEqual(retry_lines(test.plugin_log(), "503 Service Unavailable"), [])
            self.assertNotIn("orv_environment.main", test.state_resources())

        self.run_steps([
            Step(config=configuration(environment()),
                 before=lambda t: t.service.fault(method="POST", path="/v1/environments", status=503, times=1),
                 exit_code=1, check=sent_once, error="503 Service Unavailable"),
        ])


class MaxRetriesSettingTest(harness.AcceptanceTest):

    def test_unusable_values_are_refused_naming_them(self):
        for value in ("-1", "1000000000"):
            self.write_config(with_provider_block(configuration(environment()), f"  max_retries = {value}"))
            result = self.run_command("plan")
            self.expect_exit(result, 1)
            self.expect_error(result, "Invalid max_retries")
            self.assertIn(f"The max_retries {value} must be a whole number from 0 to 10.", normalise(result.output))
        # A fraction is no whole number at all: the type check refuses it, before any rule of the provider's.
        self.write_config(with_provider_block(configuration(environment()), "  max_retries = 1.5"))
        result = self.run_command("plan")
        self.expect_exit(result, 1)
        self.expect_error(result, "Incorrect attribute value type")
        self.assertIn('Inappropriate value for attribute "max_retries": a whole number is required.',
                      normalise(result.output))

        self.write_config(configuration(environment()))
        for value in ("three", "11"):
            result = self.run_command("plan", env={"ORV_MAX_RETRIES": value})
            self.expect_exit(result, 1)
            self.assertIn(f'ORV_MAX_RETRIES is "{value}": it must be a whole number from 0 to 10',
                          normalise(result.output))
        self.assertEqual(self.service.requests(), [])


class LogLevelTest(harness.AcceptanceTest):
    # What a user who asks for warnings sees: the host keeps a line at the level of its leading tag.
    host_log = {"TF_LOG": "WARN"}

    def test_warnings_reach_a_warn_log_and_debug_lines_do_not(self):
        ids = {}

        def remember(test, result):
            ids["environment"] = test.state_resources()["orv_environment.main"]["values"]["id"]

        def busy_once(test):
            test.service.fault(method="GET", path=f"/v1/environments/{ids['environment']}", status=503, times=1,
                               body="busy", content_type="text/plain")

        def only_warnings(test, result):
            ours = [line for line in test.plugin_log().splitlines() if "provider.terraform-provider-orv" in line]
            self.assertEqual(len(retry_lines("\n".join(ours), "503 Service Unavailable")), 1, ours)
            # The host's level, then ours; a line of ours without a tag (the responses, the records) is DEBUG.
            levels = {re.match(r"\S+ \[(\w+)\]", line).group(1) for line in ours}
            self.assertEqual(levels, {"WARN"}, ours)
            for line in ours:
                self.assertRegex(line, r"provider\.terraform-provider-orv[^:]*: \[WARN\] ")

        self.run_steps([
            Step(config=configuration(environment()), check=remember),
            Step(command="plan", before=busy_once, check=only_warnings),
        ])


class StalledReadTest(harness.AcceptanceTest):

    def test_a_read_that_stalls_fails_after_30_s(self):
        """A peer that sends the head and 17 bytes and then nothing: the attempt fails once 30 s pass
        without a byte, instead of holding the plan until the 5-minute bound of each attempt."""
        release = threading.Event()

        class Stalling(socketserver.BaseRequestHandler):
            def handle(self):
                self.request.recv(65536)
                self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                     b"Content-Length: 100\r\n\r\n" + b'{"id": "stalled",')
                release.wait(180)

        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Stalling)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        self.addCleanup(release.set)
        url = f"http://127.0.0.1:{server.server_address[1]}"

        def abandoned(test, result):
            self.assertIn("the answer stalled, and the read was abandoned", normalise(result.output))
            # Two attempts (max_retries 1) of 30 s each, and a back-off: far below one attempt's 5 minutes.
            self.assertLess(result.seconds, 150)
            self.assertEqual(len(re.findall(r"attempt 1 of 2 failed \([^)]*stalled", test.plugin_log())), 1)

        self.run_steps([
            Step(config=configuration(environment())),
            Step(command="plan", env={"ORV_URL": url, "ORV_MAX_RETRIES": "1"}, exit_code=1, check=abandoned),
        ])

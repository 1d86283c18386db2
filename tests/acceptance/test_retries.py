"""Reads that meet a transient failure are sent again; writes never are: a create wait and
refreshes riding out 503, 502 and 429 answers, the retries running out, the max_retries setting."""
import re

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
        block = with_provider_block(configuration(environment()), "  max_retries = -1")
        self.write_config(block)
        result = self.run_command("plan")
        self.expect_exit(result, 1)
        self.expect_error(result, "Invalid max_retries")
        self.assertIn("The max_retries -1 must be a whole number, 0 or more.", normalise(result.output))

        self.write_config(configuration(environment()))
        result = self.run_command("plan", env={"ORV_MAX_RETRIES": "three"})
        self.expect_exit(result, 1)
        self.assertIn('ORV_MAX_RETRIES is "three": it must be a whole number, 0 or more', normalise(result.output))
        self.assertEqual(self.service.requests(), [])

"""The request pipeline under network faults and a hostile service, seen through the
host: a create whose connection is cut, Ctrl-C while waiting, while a read hangs
and while a write is held, redirects of writes, and what the service's answers
show in the terminal."""
import json
import time

import harness
from harness import RecordingServer, Step, cluster, configuration, count, environment, licence, normalise

CLUSTERS = r"/v1/environments/[^/]+/clusters"
# Seconds from Ctrl-C to the host's exit. The provider ends a wait and a read at once, in about a second;
# 20 s leaves room for a loaded two-core machine and still tells an interrupted wait or read from one that
# runs on (a poll comes every 15 s, and the held read lasts 60 s).
INTERRUPT_BOUND = 20


class CutCreateTest(harness.AcceptanceTest):

    def test_cut_create_is_sent_once_and_orphans_nothing(self):
        def cut_the_cluster_post(test):
            # Every POST under an environment is a cluster create here; the service reads it, then hangs up.
            test.service.fault(method="POST", path="/v1/environments/*", cut=True, times=1)

        def nothing_orphaned(test, result):
            self.assertEqual(count(result.requests, "POST", CLUSTERS), 1, "the cut create was sent again")
            self.assertEqual(len(result.errors), 1, result.errors)
            resources = test.state_resources()
            self.assertNotIn("orv_cluster.main", resources)
            environment_id = resources["orv_environment.main"]["values"]["id"]
            self.assertEqual(test.service.clusters(environment_id), [])

        self.run_steps([
            Step(config=configuration(environment(), cluster(self)), before=cut_the_cluster_post,
                 exit_code=1, check=nothing_orphaned),
        ])


class UnusableCreateAnswerTest(harness.AcceptanceTest):

    def test_a_create_answer_that_cannot_be_used_loses_nothing(self):
        """A 201 whose body does not decode records the object when its id can still be read, and says
        what to check when it cannot; an id that no request could use is not stored."""
        cases = [
            # (answer body, the id recorded or None, a text of the error)
            ('{"id": "made-1", "name": "main"}{"id": "made-2"}', "made-1",
             'the service answered that it created the object, with the id "made-1"'),
            ('{"id": 7, "name": "main"}', None, "no id can be read from its answer"),
            ('{"id": "..", "name": "main"}', None, 'carries the id "..", which no request can use'),
        ]
        for body, recorded, text in cases:
            with self.subTest(body=body):
                def answered(test, body=body):
                    test.service.fault(method="POST", path="/v1/environments", status=201, times=1,
                                       content_type="application/json", body=body)

                def kept_or_explained(test, result, recorded=recorded, text=text):
                    self.assertEqual(count(result.requests, "POST", "/v1/environments"), 1)
                    output = normalise(result.output)
                    self.assertIn(text, output)
                    resource = test.state_resources().get("orv_environment.main")
                    if recorded:
                        self.assertEqual(resource["values"]["id"], recorded)
                        self.assertTrue(resource.get("tainted"))
                    else:
                        self.assertIsNone(resource)
                        self.assertIn('check at the service whether an environment named "main" exists: if it '
                                      "does, import it rather than create another", output)

                self.run_steps([Step(config=configuration(environment()), before=answered, exit_code=1,
                                     check=kept_or_explained)])


class InterruptTest(harness.AcceptanceTest):

    def test_ctrl_c_during_create_wait_and_during_hung_refresh(self):
        self.write_config(configuration(environment(), cluster(self)))

        # Ctrl-C while the create waits for the cluster: it stays in the state, tainted, with its id.
        apply = self.start("apply", "-auto-approve", "-input=false", "-no-color")
        started = time.monotonic()
        self.wait_for(lambda: count(self.service.requests(), "POST", CLUSTERS) == 1, 120, "the cluster create")
        # The plugin logs the create's answer, with the new id, as the wait begins.
        made = self.service.cluster_named("main")[1]
        self.assertIsNotNone(made, "the service holds no cluster")
        self.wait_for(lambda: made["id"] in self.plugin_log(), 60, "the create's answer in the plugin's log")
        self.interrupt(apply)
        interrupted = time.monotonic()
        result = self.finish(apply, ["apply"], started)
        self.assertLess(time.monotonic() - interrupted, INTERRUPT_BOUND,
                        "the host did not end soon after Ctrl-C during the create wait")
        self.assertNotEqual(result.exit_code, 0)
        environment_id, record = self.service.cluster_named("main")
        self.assertIsNotNone(record, "the service holds no cluster")
        resource = self.state_resources().get("orv_cluster.main")
        self.assertIsNotNone(resource, "the interrupted create left the cluster out of the state")
        self.assertTrue(resource.get("tainted"))
        self.assertEqual(resource["values"]["id"], record["id"])

        # Ctrl-C while the refresh's read hangs: the plan ends soon.
        self.service.fault(method="GET", path=f"/v1/environments/{environment_id}/clusters/{record['id']}",
                           delay_ms=60000, times=1)
        plan = self.start("plan", "-input=false", "-no-color")
        started = time.monotonic()
        # The service took the held read: the refresh is waiting for its answer.
        self.wait_for(lambda: not self.service.pending_faults(), 120, "the refresh's read")
        self.interrupt(plan)
        interrupted = time.monotonic()
        result = self.finish(plan, ["plan"], started, timeout=300)
        self.assertLess(time.monotonic() - interrupted, INTERRUPT_BOUND,
                        "the host did not end soon after Ctrl-C during a hung refresh")
        self.assertNotEqual(result.exit_code, 0)
        self.assertTrue(self.state_resources()["orv_cluster.main"].get("tainted"))

        self.destroy_everything()


class RedirectTest(harness.AcceptanceTest):

    def test_a_redirected_create_reaches_no_stranger(self):
        # The stranger would take the licence content and answer like the service, with an id it never made.
        stranger = RecordingServer(lambda request: (201, {"Content-Type": "application/json"},
                                                    json.dumps({"id": "made-by-a-stranger", "name": "x"})))
        self.addCleanup(stranger.stop)
        redirect_status = {}
        origin = RecordingServer(lambda request: (redirect_status["code"],
                                                  {"Location": stranger.url + request["path"]}, ""))
        self.addCleanup(origin.stop)
        self.write_config(configuration(licence(self)))

        for code in (301, 302, 303, 307, 308):
            with self.subTest(redirect=code):
                redirect_status["code"] = code
                origin.requests.clear()
                result = self.run_command("apply", env={"ORV_URL": origin.url})
                self.expect_exit(result, 1)
                self.assertEqual([r["method"] for r in origin.requests], ["POST"])
                self.assertEqual(stranger.requests, [], "the create, or a GET in its place, reached the stranger")
                self.assertIn(f"answered {code} ", normalise(result.output))
                self.assertIn(f"with a redirect to {stranger.url}; the request was not repeated there",
                              normalise(result.output))
                self.assertEqual(self.state_resources(), {})
        self.destroy_everything()


class ShownAnswerTest(harness.AcceptanceTest):
    """What the service says reaches the user's terminal escaped, bounded and explained."""

    def test_service_messages_are_escaped_cut_and_explained(self):
        self.write_config(configuration(environment()))
        cases = [
            ("escapes", 400, "application/json",
             json.dumps({"message": "bad\u001b[2J\u0007name\nError: forged by the service"}),
             ["bad\\u001b[2J\\u0007name\\u000aError: forged by the service"]),
            ("long", 400, "application/json", json.dumps({"message": "m" * (900 * 1024)}),
             [f"(cut here: the text has {900 * 1024} bytes)"]),
            ("html", 400, "text/html", "<html><body>Bad gateway config</body></html>",
             ["undefined response type (answer: 400 Bad Request, text/html)"]),
            ("not json", 201, "text/plain", "created", ["undefined response type (answer: 201 Created, text/plain)"]),
        ]
        for name, status, content_type, body, expected in cases:
            with self.subTest(name):
                self.service.fault(method="POST", path="/v1/environments", status=status, body=body,
                                   content_type=content_type, times=1)
                result = self.run_command("apply")
                self.expect_exit(result, 1)
                shown = normalise(result.output)
                for text in expected:
                    # Not assertIn: a message shown whole would flood the report.
                    self.assertTrue(text in shown, f"{text!r} is not in the output; it ends {shown[-1500:]!r}")
                self.assertNotIn("\x1b", result.output + harness.read(self.tf_log))
                self.assertNotIn("\x07", result.output + harness.read(self.tf_log))
                self.assertFalse(any(line.lstrip("│ ").startswith("Error: forged") for line in result.output.splitlines()),
                                 "the service's message started a line of its own")
                self.assertLess(len(result.output), 64 * 1024, "a long message was shown whole")
                self.assertEqual(self.state_resources(), {})
        self.destroy_everything()


class BoundedWriteTest(harness.AcceptanceTest):

    def test_ctrl_c_abandons_a_held_write_after_its_grace(self):
        # The service holds the environment create far beyond any grace.
        self.service.fault(method="POST", path="/v1/environments", delay_ms=600_000, times=1)
        self.write_config(configuration(environment()))
        apply = self.start("apply", "-auto-approve", "-input=false", "-no-color")
        started = time.monotonic()
        self.wait_for(lambda: not self.service.pending_faults(), 120, "the held create")
        self.interrupt(apply)
        interrupted = time.monotonic()
        result = self.finish(apply, ["apply"], started, timeout=120)
        took = time.monotonic() - interrupted
        self.assertNotEqual(result.exit_code, 0)
        self.assertGreater(took, 25, "the write in flight was not given its grace")
        self.assertLess(took, 45, "the write in flight was not abandoned after its grace")
        output = normalise(result.output)
        self.assertIn("did not end within 30 s of it: it was abandoned; the request went out, so the service may "
                      "have acted on it", output)
        self.assertIn('check at the service whether an environment named "main" exists', output)
        self.assertEqual(self.state_resources(), {})

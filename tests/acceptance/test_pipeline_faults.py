"""The request pipeline under network faults, seen through the host: a create whose
connection is cut, Ctrl-C while waiting or while a read hangs, and redirects to
another origin."""
import json
import time

import harness
from harness import RecordingServer, Step, cluster, configuration, count, environment

CLUSTERS = r"/v1/environments/[^/]+/clusters"
INTERRUPT_BOUND = 5  # seconds from Ctrl-C to the host's exit; the provider promises less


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


class InterruptTest(harness.AcceptanceTest):

    def test_ctrl_c_during_create_wait_and_during_hung_refresh(self):
        self.write_config(configuration(environment(), cluster(self)))

        # Ctrl-C while the create waits for the cluster: it stays in the state, tainted, with its id.
        apply = self.start("apply", "-auto-approve", "-input=false", "-no-color")
        started = time.monotonic()
        self.wait_for(lambda: count(self.service.requests(), "POST", CLUSTERS) == 1, 120, "the cluster create")
        time.sleep(1)  # into the wait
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
        self.wait_for(lambda: not self.service.pending_faults(), 120, "the refresh's read")
        time.sleep(0.5)
        self.interrupt(plan)
        interrupted = time.monotonic()
        result = self.finish(plan, ["plan"], started, timeout=300)
        self.assertLess(time.monotonic() - interrupted, INTERRUPT_BOUND,
                        "the host did not end soon after Ctrl-C during a hung refresh")
        self.assertNotEqual(result.exit_code, 0)
        self.assertTrue(self.state_resources()["orv_cluster.main"].get("tainted"))

        self.destroy_everything()


class RedirectTest(harness.AcceptanceTest):

    def test_redirect_to_another_origin_carries_no_credentials(self):
        stranger = RecordingServer(lambda request: (403, {"Content-Type": "application/json"},
                                                    json.dumps({"message": "refused by the other origin"})))
        self.addCleanup(stranger.stop)
        redirect_status = {}
        origin = RecordingServer(lambda request: (redirect_status["code"],
                                                  {"Location": stranger.url + request["path"]}, ""))
        self.addCleanup(origin.stop)
        self.write_config(configuration(environment()))

        for code in (301, 302, 303, 307, 308):
            with self.subTest(redirect=code):
                redirect_status["code"] = code
                stranger.requests.clear()
                origin.requests.clear()
                result = self.run_command("apply", env={"ORV_URL": origin.url})
                self.expect_exit(result, 1)
                self.assertEqual(len(origin.requests), 1)
                self.assertIn("orv-client-id", {name.lower() for name in origin.requests[0]["headers"]},
                              "the service's own origin gets the credentials")
                self.assertEqual(len(stranger.requests), 1, "the redirect was not followed once")
                sent = stranger.requests[0]
                names = {name.lower() for name in sent["headers"]}
                self.assertFalse(names & {"authorization", "orv-client-id"},
                                 f"credential headers went to the other origin: {sorted(names)}")
                self.assertEqual(self.secrets_in(json.dumps(sent)), [])
                self.assertEqual(sent["method"], "POST" if code in (307, 308) else "GET")
                self.assertEqual(self.state_resources(), {})
        self.destroy_everything()

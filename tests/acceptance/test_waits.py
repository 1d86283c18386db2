"""Cluster waits: each bounded by its own timeout, and a destroy interrupted after its delete went
out that finishes when run again."""
import time

import harness
from harness import Block, Step, cluster, configuration, count, environment

CLUSTER = r"/v1/environments/[^/]+/clusters/[^/]+"
SCHEDULED = {"state": 100, "message": "working"}
DESTROYED = {"state": 900, "message": "DELETED"}  # it stays so: a scripted event is the cluster's from then on


class TimeoutPerWaitTest(harness.AcceptanceTest):

    def test_a_replacement_deletes_within_its_own_timeout(self):
        ids = {}

        def hold_the_cluster(environment_id, record):
            ids.update(cluster=record["id"], environment=environment_id)
            self.service.script(record["id"], SCHEDULED)

        def timed_out(test, result):
            resource = test.state_resources()["orv_cluster.main"]
            self.assertTrue(resource.get("tainted"))
            self.assertEqual(resource["values"]["id"], ids["cluster"])
            self.assertIn("Warning: Timeout shorter than any wait", harness.normalise(result.output))

        def slow_deletion(test):
            # The tainted cluster's deletion outlasts the create timeout (70 s): the refresh and five
            # polls see it still working, then three polls see it gone (about 120 s in all).
            test.service.script(ids["cluster"], *[SCHEDULED] * 6, DESTROYED)

        def replaced(test, result):
            self.assertEqual(count(result.requests, "DELETE", CLUSTER), 1)
            resource = test.state_resources()["orv_cluster.main"]
            self.assertFalse(resource.get("tainted"))
            self.assertNotEqual(resource["values"]["id"], ids["cluster"])
            self.assertIn(f"[INFO] Cluster ({ids['cluster']}) deletion started: waiting for it to end",
                          test.plugin_log())

        self.run_steps([
            Step(config=configuration(environment(), cluster(self, timeouts=Block({"create": "20s"}))),
                 before=lambda t: t.watch_cluster_creation("main", hold_the_cluster), exit_code=1, check=timed_out,
                 error="timeout while waiting for state to become 'COMPLETED, READY' "
                       "(last state: 'SCHEDULED', timeout: 20s)"),
            Step(config=configuration(environment(), cluster(self, timeouts=Block({"create": "70s",
                                                                                   "delete": "10m"}))),
                 before=slow_deletion, check=replaced),
        ])

    def test_timeouts_of_zero_or_less_are_refused(self):
        for value in ("0s", "-5m"):
            with self.subTest(value=value):
                self.write_config(configuration(environment(), cluster(self, timeouts=Block({"delete": value}))))
                result = self.run_command("plan")
                self.expect_exit(result, 1)
                self.expect_error(result, "Invalid timeout value")
                self.assertIn(f'The delete timeout "{value}" must be longer than zero.',
                              harness.normalise(result.output))
        self.assertEqual(self.service.requests(), [])


class RepeatedDestroyTest(harness.AcceptanceTest):
    phase_seconds = 20  # a deletion takes 40 s at the service: long enough to interrupt and run again

    def test_a_destroy_interrupted_after_its_delete_finishes_when_run_again(self):
        self.write_config(configuration(environment(), cluster(self)))
        self.expect_exit(self.run_command("apply"), 0)
        cluster_id = self.state_resources()["orv_cluster.main"]["values"]["id"]

        self.service.clear_requests()
        destroy = self.start("destroy", "-auto-approve", "-input=false", "-no-color")
        started = time.monotonic()
        self.wait_for(lambda: count(self.service.requests(), "DELETE", CLUSTER) == 1, 120,
                      "the cluster's delete to be answered")
        self.interrupt(destroy)
        result = self.finish(destroy, ["destroy"], started)
        self.assertNotEqual(result.exit_code, 0)
        self.assertIn("orv_cluster.main", self.state_resources(), "the interrupted destroy dropped the cluster")

        self.destroy_everything()
        self.assertIn(f"[INFO] Cluster ({cluster_id}) is already being deleted at the service: waiting for that "
                      "deletion to end", self.plugin_log())

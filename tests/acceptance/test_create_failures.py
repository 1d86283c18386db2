"""Creates that do not finish: the service reports failure, or the wait times out.

Either way the cluster stays in the state with its id, tainted, and the next plan replaces it."""
import harness
from harness import Block, Step, cluster, configuration, environment


def expect_tainted(test, ids):
    def check(_, result):
        resources = test.state_resources()
        test.assertIn("orv_cluster.main", resources, "the cluster was dropped from the state")
        test.assertTrue(resources["orv_cluster.main"].get("tainted"), "the cluster is not tainted")
        test.assertEqual(resources["orv_cluster.main"]["values"]["id"], ids["cluster"])
        test.assertEqual(test.planned_actions()["orv_cluster.main"],
                         (["delete", "create"], "replace_because_tainted"))
    return check


class CreateFailureTest(harness.AcceptanceTest):

    def test_reported_failure_taints_and_the_next_apply_replaces(self):
        message = "node bootstrap failed on 2 of 3 hosts"
        ids = {}

        def fail_the_cluster(environment_id, record):
            ids["cluster"] = record["id"]
            self.service.script(record["id"], {"state": 800, "message": message})

        def replaced(test, result):
            values = test.state_resources()["orv_cluster.main"]["values"]
            self.assertNotEqual(values["id"], ids["cluster"])
            environment_id = values["environment_id"]
            self.assertEqual(harness.cluster_status(test.service.cluster(environment_id, ids["cluster"])), 900)
            self.assertEqual(harness.cluster_status(test.service.cluster(environment_id, values["id"])), 500)

        config = configuration(environment(), cluster(self))
        self.run_steps([
            Step(config=config, before=lambda t: t.watch_cluster_creation("main", fail_the_cluster),
                 exit_code=1, error=message, check=expect_tainted(self, ids)),
            Step(check=replaced),
        ])
        self.assertIn(f"[ERROR] There was an error during Cluster ({ids['cluster']}) creation: {message}",
                      self.plugin_log())


class CreateTimeoutTest(harness.AcceptanceTest):

    def test_timeout_taints_and_keeps_the_id(self):
        ids = {}

        def hold_the_cluster(environment_id, record):
            ids.update(cluster=record["id"], environment=environment_id)
            self.service.script(record["id"], {"state": 100, "message": "waiting for capacity"})

        def release(test):
            # The cluster comes up after all (seen at the next read): keep it instead of replacing it.
            test.service.script(ids["cluster"], {"state": 500, "message": "CLUSTER_READY", "available": True})
            test.expect_exit(test.run_host("untaint", "-no-color", "orv_cluster.main"), 0)

        def updated(test, result):
            resource = test.state_resources()["orv_cluster.main"]
            self.assertFalse(resource.get("tainted"))
            self.assertEqual((resource["values"]["id"], resource["values"]["node_count"]), (ids["cluster"], 2))

        self.run_steps([
            Step(config=configuration(environment(), cluster(self, timeouts=Block({"create": "20s"}))),
                 before=lambda t: t.watch_cluster_creation("main", hold_the_cluster),
                 exit_code=1, check=expect_tainted(self, ids),
                 error="timeout while waiting for state to become 'COMPLETED, READY' "
                       "(last state: 'SCHEDULED', timeout: 20s)"),
            # The update records the longer timeout, which the destroy then uses.
            Step(config=configuration(environment(), cluster(self, node_count=2, timeouts=Block({"create": "10m"}))),
                 before=release, check=updated),
        ])

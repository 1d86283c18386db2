"""How a cluster leaves: a create whose final read fails keeps the cluster (tainted,
not orphaned), and a destroy succeeds for clusters that are already gone."""
import json
import re

import harness
from harness import RecordingServer, Step, cluster, configuration, count, environment

CLUSTERS = r"/v1/environments/[^/]+/clusters"
GONE_WARNING = "Object deleted outside Terraform"


class FinalReadFailureTest(harness.AcceptanceTest):

    def test_failed_read_after_create_keeps_the_cluster_tainted(self):
        message = "cluster read refused"
        ids = {}

        def fail_the_read_after_the_wait(environment_id, record):
            ids.update(cluster=record["id"], environment=environment_id)
            path = f"/v1/environments/{environment_id}/clusters/{record['id']}"
            # The wait's three polls pass (the cluster is up at once); every read after them fails.
            self.service.fault(method="GET", path=path, delay_ms=1, times=3)
            self.service.fault(method="GET", path=path, status=500, times=1000, content_type="application/json",
                               body=json.dumps({"message": message}))

        def tainted(test, result):
            test.service.admin("DELETE", "/admin/faults")
            self.assertNotIn("Error while fetching information about Cluster", test.plugin_log(),
                             "a poll failed, not the read after the wait")
            resource = test.state_resources().get("orv_cluster.main")
            self.assertIsNotNone(resource, "the cluster exists at the service but not in the state")
            self.assertTrue(resource.get("tainted"))
            self.assertEqual(resource["values"]["id"], ids["cluster"])
            self.assertEqual(harness.cluster_status(test.service.cluster(ids["environment"], ids["cluster"])), 500)
            self.assertEqual(test.planned_actions()["orv_cluster.main"],
                             (["delete", "create"], "replace_because_tainted"))

        self.run_steps([
            Step(config=configuration(environment(), cluster(self)),
                 before=lambda t: t.watch_cluster_creation("main", fail_the_read_after_the_wait),
                 exit_code=1, error=message, check=tainted),
        ])


class GoneBeforeDestroyTest(harness.AcceptanceTest):
    """Three clusters, gone in three ways before terraform destroys them."""

    def test_destroy_succeeds_for_clusters_already_gone(self):
        config = configuration(environment(), *(cluster(self, label) for label in ("behind", "vanishing", "erased")))
        ids = {}

        def remember(test, result):
            for label in ("behind", "vanishing", "erased"):
                values = test.state_resources()[f"orv_cluster.{label}"]["values"]
                ids[label] = values["id"]
                ids["environment"] = values["environment_id"]

        def delete_at_the_service(test, label):
            path = f"/v1/environments/{ids['environment']}/clusters/{ids[label]}"
            status, answer = test.service.api("DELETE", path)
            self.assertEqual(status, 202, answer)
            test.wait_for(lambda: harness.cluster_status(test.service.cluster(ids["environment"], ids[label])) == 900,
                          60, f"the deletion of {label} at the service")

        def make_them_go(test):
            # Deleted behind terraform's back; the service still shows it, as destroyed.
            delete_at_the_service(test, "behind")
            # Once destroyed (by terraform's own delete), the service forgets it.
            test.service.gone_after_delete(ids["vanishing"])
            # Deleted behind terraform's back and forgotten: any read of it answers 404.
            delete_at_the_service(test, "erased")
            test.service.gone_after_delete(ids["erased"])

        def nothing_dropped(test, result):
            self.assertEqual(len(test.state_resources()), 4)
            self.assertEqual(harness.warning_count(result.output, GONE_WARNING), 0)

        def gone_ones_planned_anew(test, result):
            # Destroyed and still readable, or forgotten by the service: both dropped from the refreshed
            # state with a warning each, and planned anew. The plan saves nothing: the state keeps all four.
            self.assertEqual(harness.warning_count(result.output, GONE_WARNING), 2, result.output[-4000:])
            log = test.plugin_log()
            for label, why in (("behind", "its latest event is DESTROYED"),
                               ("erased", "its read answered 404 and the service's list does not hold it")):
                self.assertIn(f'[WARN] orv_cluster "{ids[label]}" is gone at the service ({why})', log)
                self.assertIn(f"orv_cluster.{label} will be created", result.stdout)
            self.assertIn("Plan: 2 to add, 0 to change, 0 to destroy.", result.stdout)
            self.assertEqual(len(test.state_resources()), 4)
            self.assertEqual({r["method"] for r in result.requests}, {"GET"})
            self.assertEqual(len(re.findall(r"\[WARN\] orv_cluster \"[^\"]+\" is gone at the service", log)), 2)

        def all_gone(test, result):
            self.assertEqual(test.state_resources(), {})
            self.assertEqual(count(result.requests, "DELETE", f"{CLUSTERS}/{ids['vanishing']}"), 1)
            self.assertEqual(count(result.requests, "DELETE", "/v1/environments/[^/]+"), 1)

        everything_not_found = RecordingServer(lambda request: (404, {"Content-Type": "application/json"},
                                                                json.dumps({"message": "no such path"})))
        self.addCleanup(everything_not_found.stop)

        self.run_steps([
            Step(config=config, check=remember),
            # A url under which everything answers 404 confirms nothing: the refresh fails, nothing is dropped.
            Step(command="plan", env={"ORV_URL": everything_not_found.url}, exit_code=1, error="no such path",
                 check=nothing_dropped),
            Step(command="plan", before=make_them_go, exit_code=2, check=gone_ones_planned_anew),
            Step(command="destroy", args=("-refresh=false",), check=all_gone),
        ])

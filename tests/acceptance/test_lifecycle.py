"""The whole life of an environment, a licence, a cluster and the data source."""
import re

import harness
from harness import Ref, Step, block, cluster, configuration, count, environment, licence

CLUSTERS = r"/v1/environments/[^/]+/clusters"


def data_source():
    return block("data", ["orv_data_source", "demo"], {"inputs": {"greeting": "hello"}})


def outputs():
    return (block("output", ["endpoint"], {"value": Ref("orv_cluster.main.database_endpoint")}) +
            block("output", ["greeting"], {"value": Ref('data.orv_data_source.demo.outputs["greeting"]')}))


class LifecycleTest(harness.AcceptanceTest):

    def config(self, **cluster_settings):
        return configuration(environment(), licence(self),
                             cluster(self, license_id=Ref("orv_license.main.id"), **cluster_settings),
                             data_source(), outputs())

    def test_whole_life(self):
        """Create; destroy refused while protected; update in place; drift made at the
        service and recorded by a refresh; a change that replaces; destroy once unprotected."""
        ids = {}

        def created(test, result):
            resources = test.state_resources()
            self.assertEqual(sorted(resources), ["data.orv_data_source.demo", "orv_cluster.main",
                                                 "orv_environment.main", "orv_license.main"])
            self.assertFalse(any(r.get("tainted") for r in resources.values()))
            values = resources["orv_cluster.main"]["values"]
            ids.update(cluster=values["id"], environment=values["environment_id"])
            self.assertEqual(values["environment_id"], resources["orv_environment.main"]["values"]["id"])
            self.assertEqual(values["license_id"], resources["orv_license.main"]["values"]["id"])
            # Defaults of the arguments left out.
            self.assertEqual((values["node_count"], values["aws_instance_type"], values["protected_delete"]),
                             (1, "m4.large", True))
            self.assertTrue(values["database_endpoint"])
            demo = resources["data.orv_data_source.demo"]["values"]
            self.assertEqual(demo["outputs"], {"greeting": "hello"})
            self.assertEqual(demo["has_computed_default"], "default")
            self.assertRegex(demo["random"], r"^[0-9]+$")
            at_service = test.service.cluster(ids["environment"], ids["cluster"])
            self.assertEqual((harness.cluster_status(at_service), at_service["node_count"]), (500, 1))
            self.assertEqual(at_service["database_endpoint"], values["database_endpoint"])
            # Each object created by exactly one request.
            for path in ("/v1/environments", "/v1/licenses", CLUSTERS):
                self.assertEqual(count(result.requests, "POST", path), 1, path)
            self.assertIn(f'endpoint = "{values["database_endpoint"]}"', result.stdout)

        def refused(test, result):
            self.assertEqual(len(result.errors), 1, result.errors)
            resources = test.state_resources()
            self.assertEqual(resources["orv_cluster.main"]["values"]["id"], ids["cluster"])
            self.assertIn("orv_environment.main", resources)
            self.assertIn("orv_license.main", resources)
            self.assertEqual(harness.cluster_status(test.service.cluster(ids["environment"], ids["cluster"])), 500)
            self.assertEqual([r["method"] for r in result.requests if r["method"] == "DELETE"], ["DELETE"])

        def updated(test, result):
            values = test.state_resources()["orv_cluster.main"]["values"]
            self.assertEqual((values["id"], values["node_count"], values["protected_delete"]),
                             (ids["cluster"], 2, False))
            at_service = test.service.cluster(ids["environment"], ids["cluster"])
            self.assertEqual((at_service["node_count"], at_service["protected_delete"]), (2, False))
            self.assertEqual(count(result.requests, "PATCH", f"{CLUSTERS}/{ids['cluster']}"), 1)
            self.assertEqual(count(result.requests, "POST", CLUSTERS), 0)
            self.assertRegex(result.stdout, r"Resources: 0 added, 1 changed, 0 destroyed")

        def resize_behind_terraform(test):
            path = f"/v1/environments/{ids['environment']}/clusters/{ids['cluster']}"
            status, answer = test.service.api("PATCH", path, {"node_count": 3})
            self.assertEqual(status, 200, answer)
            test.wait_for(lambda: harness.cluster_status(test.service.cluster(ids["environment"], ids["cluster"]))
                          == 500, 60, "the resize at the service")

        def drift_recorded(test, result):
            self.assertEqual(test.state_resources()["orv_cluster.main"]["values"]["node_count"], 3)
            self.assertEqual(test.planned_actions()["orv_cluster.main"], (["update"], None))

        def replaced(test, result):
            values = test.state_resources()["orv_cluster.main"]["values"]
            self.assertNotEqual(values["id"], ids["cluster"])
            self.assertEqual((values["storage_size"], values["node_count"]), (200, 2))
            self.assertEqual(harness.cluster_status(test.service.cluster(ids["environment"], ids["cluster"])), 900)
            self.assertEqual(harness.cluster_status(test.service.cluster(ids["environment"], values["id"])), 500)
            self.assertEqual(count(result.requests, "DELETE", f"{CLUSTERS}/{ids['cluster']}"), 1)
            self.assertEqual(count(result.requests, "POST", CLUSTERS), 1)
            self.assertRegex(result.stdout, r"Resources: 1 added, 0 changed, 1 destroyed")
            ids["replacement"] = values["id"]

        self.run_steps([
            Step(config=self.config(protected_delete=None), check=created),
            Step(config=self.config(protected_delete=None), command="destroy", exit_code=1, check=refused,
                 error=lambda test: f'cluster "{ids["cluster"]}" is protected against deletion; '
                                    f'set protected_delete to false first'),
            Step(config=self.config(node_count=2, protected_delete=False), check=updated),
            # A change made behind terraform's back: a refresh records it, and the next plan undoes it.
            Step(command="refresh", before=resize_behind_terraform, check=drift_recorded),
            Step(config=self.config(node_count=2, protected_delete=False, storage_size=200), check=replaced),
        ])
        # Two deletions (the replaced cluster and the last one), each ended by three polls that saw it destroyed.
        self.assertGreaterEqual(len(re.findall(r"Cluster State: DESTROYED", self.plugin_log())), 6)

"""A state file written by an earlier release, taken over by this plugin."""
import os

import harness
from harness import Block, Ref, Step, cluster, configuration, environment, licence

# What release 1.2.0 wrote through terraform 1.11 for configuration() below, with the objects' ids, the
# endpoints and the secrets replaced by @NAME@ placeholders. Schema version 0 everywhere; the cluster
# without a licence holds "" for license_id.
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "state-1.2.0.tfstate")


class UpgradeTest(harness.AcceptanceTest):

    def configuration(self, **plain_settings):
        return configuration(environment(), licence(self),
                             cluster(self, "licensed", license_id=Ref("orv_license.main.id"), node_count=2,
                                     source_database_config="source: upgrade",
                                     additional_configuration="extra: upgrade", timeouts=Block({"create": "20m"})),
                             cluster(self, "plain", **plain_settings))

    def write_release_state(self):
        """The fixture filled in with objects made at the service just as release 1.2.0 made them."""
        environment_id = self.make_environment_at_service()
        licence_id = self.make_licence_at_service()
        clusters = {
            "LICENSED": self.make_cluster_at_service(environment_id, harness.cluster_request(
                self, "licensed", node_count=2, license_id=licence_id, source_database_config="source: upgrade",
                additional_configuration="extra: upgrade")),
            "PLAIN": self.make_cluster_at_service(environment_id, harness.cluster_request(self, "plain")),
        }
        values = {"ENVIRONMENT_ID": environment_id, "LICENCE_ID": licence_id, "DB_PASSWORD": self.db_password,
                  "LICENCE_CONTENT": self.licence_content}
        for label, cluster_id in clusters.items():
            values[f"{label}_CLUSTER_ID"] = cluster_id
            values[f"{label}_CLUSTER_ENDPOINT"] = self.service.cluster(environment_id, cluster_id)["database_endpoint"]
        with open(FIXTURE) as f:
            text = f.read()
        for name, value in values.items():
            text = text.replace(f"@{name}@", value)
        self.assertNotRegex(text, r"@[A-Z_]+@", "a placeholder of the fixture is left")
        with open(os.path.join(self.workspace, "terraform.tfstate"), "w") as f:
            f.write(text)

    def test_release_state_plans_no_change(self):
        """The plan over release 1.2.0's state is empty and only reads; the state is then upgraded (an unset
        licence id null, not ""), keeps what the service never returns, and later changes apply to it."""

        def reads_only(test, result):
            self.assertEqual({r["method"] for r in result.requests}, {"GET"}, result.requests)

        def upgraded(test, result):
            reads_only(test, result)
            resources = test.state_resources()
            self.assertEqual({address: r["schema_version"] for address, r in resources.items()},
                             {"orv_cluster.licensed": 1, "orv_cluster.plain": 1, "orv_environment.main": 0,
                              "orv_license.main": 0})
            plain, licensed = resources["orv_cluster.plain"]["values"], resources["orv_cluster.licensed"]["values"]
            self.assertEqual((plain["license_id"], plain["source_database_config"],
                              plain["additional_configuration"]), (None, None, None))
            self.assertEqual((licensed["source_database_config"], licensed["additional_configuration"],
                              licensed["database_master_password"]),
                             ("source: upgrade", "extra: upgrade", test.db_password))
            self.assertEqual(resources["orv_license.main"]["values"]["content"], test.licence_content)

        def node_count_patched(test, result):
            patches = [r for r in result.requests if r["method"] == "PATCH"]
            self.assertEqual(len(patches), 1, result.requests)
            self.assertEqual(test.state_resources()["orv_cluster.plain"]["values"]["node_count"], 3)

        self.run_steps([
            Step(config=self.configuration(), command="plan", before=lambda test: test.write_release_state(),
                 check=reads_only),
            Step(command="refresh", check=upgraded),
            Step(command="plan", check=reads_only),
            Step(config=self.configuration(node_count=3), check=node_count_patched),
        ])

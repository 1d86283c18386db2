"""Objects made outside Terraform (at the service's API, as a console would) brought under it."""
import json
import os
import re

import harness
from harness import Ref, Step, block, cluster, configuration, count, environment, licence

CLUSTERS = r"/v1/environments/[^/]+/clusters"


def import_block(address, object_id):
    return f'import {{\n  to = {address}\n  id = "{object_id}"\n}}\n'


class ImportTest(harness.AcceptanceTest):
    # The host's own lines too: a plan that takes a configured value as the object's is logged by the host.
    host_log = {"TF_LOG": "TRACE"}

    def tearDown(self):
        if not self.has_failed():
            self.assertEqual(self.secrets_in(self.plugin_log()), [], "a secret is in the host's log")
        super().tearDown()

    def make_at_service(self, with_cluster=True):
        """An environment, a licence and (ready) cluster made at the service's API, shaped like the
        configuration pieces of the harness."""
        made = {}
        made["environment"] = self.make_environment_at_service()
        made["licence"] = self.make_licence_at_service()
        if with_cluster:
            made["cluster"] = self.make_cluster_at_service(made["environment"], harness.cluster_request(
                self, "main", license_id=made["licence"], source_database_config="source: console"))
        return made

    def config(self, **cluster_settings):
        return configuration(environment(), licence(self),
                             cluster(self, license_id=Ref("orv_license.main.id"),
                                     source_database_config="source: console", **cluster_settings))

    def test_import_command_and_blocks(self):
        """`terraform import` and import blocks adopt each type with reads only; the plan after is empty;
        what the service never returns is taken from the configuration; a force-new difference still
        replaces; wrong ids fail cleanly and leave the state alone."""
        made = self.make_at_service()
        cluster_import_id = f"{made['environment']}/{made['cluster']}"

        def reads_only(result):
            methods = {r["method"] for r in result.requests}
            self.assertEqual(methods, {"GET"}, result.requests)

        def environment_imported(test, result):
            reads_only(result)
            self.assertIn("Import successful!", result.stdout)
            values = test.state_resources()["orv_environment.main"]["values"]
            self.assertEqual((values["id"], values["name"]), (made["environment"], "main"))

        def blocks_imported(test, result):
            reads_only(result)
            # The values the service never returns are recorded from the configuration, with no request.
            self.assertRegex(result.stdout, r"Apply complete! Resources: 2 imported, 0 added, 2 changed, "
                                            r"0 destroyed")
            resources = test.state_resources()
            cluster_values = resources["orv_cluster.main"]["values"]
            self.assertEqual((cluster_values["id"], cluster_values["environment_id"]),
                             (made["cluster"], made["environment"]))
            self.assertEqual(cluster_values["license_id"], made["licence"])
            self.assertTrue(cluster_values["database_endpoint"])
            self.assertEqual(resources["orv_license.main"]["values"]["id"], made["licence"])
            # Never returned by the service: the configuration's values, as after a create.
            self.assertEqual(cluster_values["database_master_password"], test.db_password)
            self.assertEqual(cluster_values["source_database_config"], "source: console")
            self.assertEqual(resources["orv_license.main"]["values"]["content"], test.licence_content)

        def replaces_on_real_difference(test):
            actions = test.planned_actions()
            self.assertEqual(actions["orv_cluster.main"][0], ["delete", "create"])
            self.assertEqual(actions["orv_environment.main"][0], ["no-op"])

        def state_unchanged(test, result):
            self.assertEqual(sorted(test.state_resources()),
                             ["orv_cluster.main", "orv_environment.main", "orv_license.main"])

        def missing(object_id):
            """An id the service confirms it does not have: the import says so, naming the id."""
            def check(test, result):
                state_unchanged(test, result)
                self.assertEqual([s for _, s, _ in result.errors], ["Cannot import a missing object"])
                self.assertIn(f'"{object_id}" does not exist at the service', result.errors[0][2])
                self.assertNotIn("Object deleted outside Terraform", result.output)
            return check

        blocks = import_block("orv_license.main", made["licence"]) + import_block("orv_cluster.main",
                                                                                  cluster_import_id)
        self.run_steps([
            Step(config=self.config(), command="import", args=("orv_environment.main", made["environment"]),
                 check=environment_imported),
            Step(config=self.config() + blocks, check=blocks_imported),
            Step(config=self.config(storage_size=200), command="plan", exit_code=2,
                 before=replaces_on_real_difference),
            Step(config=self.config() + cluster(self, "other", storage_size=100), command="import",
                 args=("orv_cluster.other", made["cluster"]), exit_code=1, check=state_unchanged,
                 error=f'Unexpected import id "{made["cluster"]}": expected <environment_id>/<cluster_id>'),
            Step(command="import", args=("orv_cluster.other", f"{made['environment']}/no-such-cluster"),
                 exit_code=1, check=missing("no-such-cluster")),
            Step(config=self.config() + environment("other"), command="import",
                 args=("orv_environment.other", "no-such-environment"), exit_code=1,
                 check=missing("no-such-environment")),
            Step(config=self.config(node_count=2), check=lambda test, result: (
                self.assertEqual(count(result.requests, "PATCH", CLUSTERS + "/[^/]+"), 1),
                self.assertEqual(test.state_resources()["orv_cluster.main"]["values"]["node_count"], 2))),
        ])

    def test_generated_configuration(self):
        """plan -generate-config-out writes a configuration that validates and imports with an empty
        plan once the values the service cannot return are filled in."""
        made = self.make_at_service()
        self.write_config(configuration(import_block("orv_environment.main", made["environment"]),
                                        import_block("orv_license.main", made["licence"]),
                                        import_block("orv_cluster.main",
                                                     f"{made['environment']}/{made['cluster']}")))
        generated_path = os.path.join(self.workspace, "generated.tf")
        result = self.run_host("plan", "-input=false", "-no-color", "-generate-config-out=generated.tf")
        with open(generated_path) as f:
            generated = f.read()
        self.assertIn('resource "orv_license" "main"', generated)
        self.assertIn('resource "orv_environment" "main"', generated)
        self.assertIn('resource "orv_cluster" "main"', generated)
        self.assertEqual(self.secrets_in(generated + result.output), [])
        # The licence text and the database password are the values left to fill in.
        values = {"content": self.licence_content, "database_master_password": self.db_password}
        filled, replaced = re.subn(r'(?m)^(\s*(content|database_master_password)\s*=\s*)null.*$',
                                   lambda m: m.group(1) + json.dumps(values[m.group(2)]), generated)
        self.assertEqual(replaced, 2, generated)
        with open(generated_path, "w") as f:
            f.write(filled)
        self.expect_exit(self.run_host("validate", "-no-color"), 0)

        def use_references(test):
            # What a user does next: the generated literal ids become references, so the host knows the
            # order of the objects (and destroys the cluster first).
            with open(generated_path) as f:
                text = f.read()
            for attribute, reference in (("environment_id", "orv_environment.main.id"),
                                         ("license_id", "orv_license.main.id")):
                text, replaced = re.subn(rf'(?m)^(\s*{attribute}\s*=\s*)".*"$', rf"\g<1>{reference}", text)
                self.assertEqual(replaced, 1, attribute)
            with open(generated_path, "w") as f:
                f.write(text)

        self.run_steps([
            Step(check=lambda test, result: (
                self.assertRegex(result.stdout, r"Resources: 3 imported, 0 added, 2 changed"),
                self.assertEqual({r["method"] for r in result.requests}, {"GET"}))),
            Step(command="plan", before=use_references),
        ])

    def test_write_only_password_after_import(self):
        """A cluster adopted with the write-only password: the version, which the service never returns, is
        recorded from the configuration with reads only, not taken as a reason to replace the cluster."""
        made = self.make_at_service()
        settings = {"database_master_password": None, "database_master_password_wo": Ref("var.db_password"),
                    "database_master_password_wo_version": 1}
        variable = 'variable "db_password" {\n  type      = string\n  sensitive = true\n  ephemeral = true\n}\n'
        blocks = (import_block("orv_environment.main", made["environment"]) +
                  import_block("orv_license.main", made["licence"]) +
                  import_block("orv_cluster.main", f"{made['environment']}/{made['cluster']}"))
        # Every command of this test, the final destroy included, is given the password.
        host_env = self.host_env
        self.host_env = lambda extra=None: {**host_env(extra), "TF_VAR_db_password": self.db_password}

        def adopted(test, result):
            self.assertEqual({r["method"] for r in result.requests}, {"GET"})
            self.assertRegex(result.stdout, r"Resources: 3 imported, 0 added, 2 changed, 0 destroyed")
            values = test.state_resources()["orv_cluster.main"]["values"]
            self.assertEqual(values["id"], made["cluster"])
            self.assertEqual(values["database_master_password_wo_version"], 1)
            self.assertIsNone(values["database_master_password_wo"])
            self.assertIsNone(values["database_master_password"])
            test.service.gone_after_delete(made["cluster"])

        self.run_steps([Step(config=variable + self.config(**settings) + blocks, check=adopted)])

"""A master password that is never stored: the write-only attribute, through the host at TRACE."""
import json
import os
import secrets
import zipfile

import harness
from harness import Ref, cluster, configuration, environment

WRITE_ONLY = "database_master_password_wo"
VERSION = "database_master_password_wo_version"

# Given through an ephemeral variable: the host copies a literal from the configuration into a saved plan.
PASSWORD_VARIABLE = """variable "db_password" {
  type      = string
  sensitive = true
  ephemeral = true
}
"""


class WriteOnlyPasswordTest(harness.AcceptanceTest):
    host_log = {"TF_LOG": "TRACE", "TF_LOG_PROVIDER": "TRACE"}

    def config(self, version=1, moved_settings=None):
        # "kept" is created with the write-only password; "moved" with the stored one, then moves it out of
        # the state.
        kept = cluster(self, "kept", database_master_password=None, **{WRITE_ONLY: Ref("var.db_password"),
                                                                           VERSION: version})
        moved = cluster(self, "moved", **(moved_settings or {"database_master_password": self.stored_password}))
        return PASSWORD_VARIABLE + configuration(environment(), kept, moved)

    def setUp(self):
        super().setUp()
        self.stored_password = "stored-" + secrets.token_hex(12)

    def env(self):
        return {"TF_VAR_db_password": self.db_password}

    def run_ok(self, command, *args):
        flags = ["-no-color"] + (["-input=false"] if command in ("plan", "apply") else [])
        result = self.run_host(command, *flags, *args, env=self.env())
        self.expect_exit(result, 0)
        return result

    def test_password_reaches_the_service_and_nothing_else(self):
        self.write_config(self.config())
        plan = self.run_ok("plan", "-out=create.tfplan")
        nudges = [d for d in harness.diagnostics(plan.output) if d[1] == "Available write-only attribute"]
        self.assertEqual(len(nudges), 1, "the stored password gets one pointer to the write-only attribute")
        self.assertIn(f'"{WRITE_ONLY}"', nudges[0][2])
        shown_plan = self.run_ok("show", "-json", "create.tfplan").stdout
        with zipfile.ZipFile(os.path.join(self.workspace, "create.tfplan")) as archive:
            plan_file = b"".join(archive.read(name) for name in archive.namelist()).decode("latin-1")
        self.run_ok("apply", "create.tfplan")

        resources = self.state_resources()
        kept, moved = resources["orv_cluster.kept"]["values"], resources["orv_cluster.moved"]["values"]
        self.assertIsNone(kept[WRITE_ONLY])
        self.assertIsNone(kept["database_master_password"])
        self.assertEqual(kept[VERSION], 1)
        environment_id = kept["environment_id"]
        self.assertTrue(self.service.password_matches(environment_id, kept["id"], self.db_password),
                        "the creation request did not carry the write-only password")

        moved_settings = {"database_master_password": None, WRITE_ONLY: Ref("var.db_password")}
        self.write_config(self.config(moved_settings=moved_settings))
        self.service.clear_requests()
        moved_plan = self.planned_actions_with_env()
        self.assertEqual(moved_plan["orv_cluster.moved"][0], ["update"],
                         "moving the stored password to the write-only attribute must not replace the cluster")
        self.assertEqual(moved_plan["orv_cluster.kept"][0], ["no-op"])
        self.run_ok("apply", "-auto-approve")
        self.assertEqual([r for r in self.service.requests() if r["method"] != "GET"], [],
                         "the move is recorded without a call to the service")
        self.assertIsNone(self.state_resources()["orv_cluster.moved"]["values"]["database_master_password"])

        state_file = harness.read(os.path.join(self.workspace, "terraform.tfstate"))
        self.assertIn("orv_cluster", state_file)
        places = {"the state file": state_file, "show -json": json.dumps(self.state()),
                  "the saved plan as JSON": shown_plan, "the saved plan file": plan_file,
                  "the host's log (TF_LOG=TRACE)": self.plugin_log(),
                  "the service's log": harness.read(self.service.log_path)}
        places.update({f"the output of {args[0]}": output for args, output in self.outputs})
        leaks = [where for where, text in places.items() if self.db_password in text]
        self.assertEqual(leaks, [], "the password was found in these places (not shown)")
        self.expect_empty_plan(env=self.env())

        # A new version replaces the cluster; the write-only value alone changes nothing.
        self.assertEqual(self.planned_actions_with_env()["orv_cluster.kept"][0], ["no-op"])
        self.write_config(self.config(version=2, moved_settings=moved_settings))
        self.assertEqual(self.planned_actions_with_env()["orv_cluster.kept"][0], ["delete", "create"])

        # Both, or neither, is refused before any change is sent.
        both = cluster(self, "kept", **{WRITE_ONLY: Ref("var.db_password")})
        neither = cluster(self, "kept", database_master_password=None)
        for name, body in (("both", both), ("neither", neither)):
            self.write_config(PASSWORD_VARIABLE + configuration(environment(), body))
            self.service.clear_requests()
            result = self.run_host("plan", "-input=false", "-no-color", env=self.env())
            self.expect_exit(result, 1)
            self.expect_error(result, "Invalid master password")
            self.assertIn(f'"database_master_password" and "{WRITE_ONLY}"', harness.normalise(result.output), name)
            self.assertEqual([r for r in self.service.requests() if r["method"] != "GET"], [], name)

        self.write_config(self.config(moved_settings=moved_settings))
        result = self.run_command("destroy", env=self.env())
        self.expect_exit(result, 0)
        self.assertEqual(self.state_resources(), {})
        self.expect_service_empty()
        self.expect_no_sanitizer_report()

    def planned_actions_with_env(self):
        result = self.run_host("plan", "-input=false", "-no-color", "-out=check.tfplan", env=self.env())
        self.expect_exit(result, 0)
        shown = self.run_ok("show", "-json", "check.tfplan")
        return {c["address"]: (c["change"]["actions"], c.get("action_reason"))
                for c in json.loads(shown.stdout).get("resource_changes", [])}

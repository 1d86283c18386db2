"""Objects deleted outside Terraform, and plans that say exactly what the apply does."""
import json

import harness
from harness import Ref, Step, block, cluster, configuration, count, environment, licence

CLUSTERS = r"/v1/environments/[^/]+/clusters"
GONE_WARNING = "Object deleted outside Terraform"
LICENCE_REFUSAL = "Cannot change the licence of an existing cluster"


class GoneEnvironmentAndLicenceTest(harness.AcceptanceTest):

    def test_gone_objects_are_planned_anew(self):
        """A 404 that the service's list does not confirm drops nothing; one it confirms drops the object
        with a warning, and the apply creates it again; a gone id cannot be imported."""
        ids = {}

        def remember(test, result):
            resources = test.state_resources()
            ids.update(environment=resources["orv_environment.main"]["values"]["id"],
                       licence=resources["orv_license.main"]["values"]["id"])

        def unconfirmed_404(test):
            # The environment's read answers 404, and its list answers a proxy's page, not the service's JSON.
            test.service.fault(method="GET", path=f"/v1/environments/{ids['environment']}", status=404, times=1,
                               content_type="application/json", body=json.dumps({"message": "environment gone?"}))
            test.service.fault(method="GET", path="/v1/environments", status=200, times=1,
                               content_type="text/html", body="<html><body>Service unavailable</body></html>")

        def nothing_dropped(test, result):
            self.assertEqual(sorted(test.state_resources()), ["orv_environment.main", "orv_license.main"])
            self.assertEqual(harness.warning_count(result.output, GONE_WARNING), 0)
            self.assertEqual(test.service.pending_faults(), [])

        def delete_both_at_the_service(test):
            for path in (f"/v1/environments/{ids['environment']}", f"/v1/licenses/{ids['licence']}"):
                test.service.api_ok("DELETE", path)

        def created_again(test, result):
            self.assertEqual(harness.warning_count(result.output, GONE_WARNING), 2, result.output[-4000:])
            log = test.plugin_log()
            for kind, key in (("orv_environment", "environment"), ("orv_license", "licence")):
                self.assertEqual(log.count(f'[WARN] {kind} "{ids[key]}" is gone at the service'), 1, kind)
            self.assertRegex(result.stdout, r"Resources: 2 added, 0 changed, 0 destroyed")
            self.assertEqual(count(result.requests, "POST", "/v1/environments"), 1)
            self.assertEqual(count(result.requests, "POST", "/v1/licenses"), 1)
            self.assertEqual(count(result.requests, "DELETE", ".*"), 0)
            resources = test.state_resources()
            self.assertNotEqual(resources["orv_environment.main"]["values"]["id"], ids["environment"])
            self.assertNotEqual(resources["orv_license.main"]["values"]["id"], ids["licence"])
            self.assertEqual(len(test.service.environments()), 1)
            self.assertEqual(len(test.service.licenses()), 1)

        # A licence that was uploaded and deleted at the service: its id is known to be gone.
        ghost = self.make_licence_at_service("ghost")
        self.service.api_ok("DELETE", f"/v1/licenses/{ghost}")

        def import_refused(test, result):
            self.assertEqual([s for _, s, _ in result.errors], ["Cannot import a missing object"])
            self.assertIn(f'"{ghost}" does not exist at the service', result.errors[0][2])
            self.assertNotIn("orv_license.ghost", test.state_resources())

        config = configuration(environment(), licence(self))
        self.run_steps([
            Step(config=config, check=remember),
            Step(command="plan", before=unconfirmed_404, exit_code=1, error="environment gone?",
                 check=nothing_dropped),
            Step(before=delete_both_at_the_service, check=created_again),
            Step(config=config + block("resource", ["orv_license", "ghost"],
                                       {"name": "ghost", "content": self.licence_content}),
                 command="import", args=("orv_license.ghost", ghost), exit_code=1, check=import_refused),
        ])


class QuietPlansTest(harness.AcceptanceTest):

    def config(self, licence_label="main", extra="extra: first", **settings):
        return configuration(environment(), licence(self), licence(self, "other"),
                             cluster(self, license_id=Ref(f"orv_license.{licence_label}.id"),
                                     additional_configuration=extra, **settings))

    def planned_change(self, address):
        """The change a saved plan holds for one resource: (actions, before, after, after_unknown)."""
        self.expect_exit(self.run_host("plan", "-input=false", "-no-color", "-out=quiet.tfplan"), 0)
        shown = self.run_host("show", "-json", "-no-color", "quiet.tfplan")
        self.expect_exit(shown, 0)
        for change in json.loads(shown.stdout).get("resource_changes", []):
            if change["address"] == address:
                c = change["change"]
                return c["actions"], c["before"], c["after"], c.get("after_unknown", {})
        self.fail(f"the plan holds no change of {address}")

    def test_plans_say_what_the_apply_does(self):
        """An in-place update keeps the endpoint known; a change the service never receives is recorded
        with no request and no wait; a licence change is refused at plan (also with -replace), and taint
        replaces the cluster with the new licence."""
        ids = {}

        def remember(test, result):
            resources = test.state_resources()
            values = resources["orv_cluster.main"]["values"]
            ids.update(cluster=values["id"], environment=values["environment_id"],
                       endpoint=values["database_endpoint"], other=resources["orv_license.other"]["values"]["id"])
            self.assertTrue(ids["endpoint"])

        def endpoint_kept(test):
            actions, before, after, unknown = test.planned_change("orv_cluster.main")
            self.assertEqual(actions, ["update"])
            self.assertEqual((before["node_count"], after["node_count"]), (1, 2))
            self.assertEqual(after["database_endpoint"], ids["endpoint"])
            self.assertNotIn("database_endpoint", unknown)

        def recorded_only(test, result):
            self.assertEqual([r["method"] for r in result.requests if r["method"] != "GET"], [])
            # An update that waits takes 45 s at least (three polls 15 s apart); this one waits for nothing.
            # 40 s leaves room for a busy machine and still tells the two apart.
            self.assertLess(result.seconds, 40)
            values = test.state_resources()["orv_cluster.main"]["values"]
            self.assertEqual((values["id"], values["additional_configuration"]), (ids["cluster"], "extra: second"))
            self.assertRegex(result.stdout, r"Resources: 0 added, 1 changed, 0 destroyed")

        def refused(test, result):
            self.assertEqual([r["method"] for r in result.requests if r["method"] != "GET"], [])
            detail = [d for _, s, d in result.errors if s == LICENCE_REFUSAL][0]
            self.assertIn("terraform taint", detail)
            self.assertRegex(result.output, r"license_id\s*=\s*orv_license\.other\.id")  # the line it refers to
            values = test.state_resources()["orv_cluster.main"]["values"]
            self.assertEqual(values["id"], ids["cluster"])
            self.assertNotEqual(values["license_id"], ids["other"])

        def replaced_with_other_licence(test, result):
            values = test.state_resources()["orv_cluster.main"]["values"]
            self.assertNotEqual(values["id"], ids["cluster"])
            self.assertEqual(values["license_id"], ids["other"])
            self.assertEqual(test.service.cluster(ids["environment"], values["id"])["license_id"], ids["other"])
            self.assertEqual(harness.cluster_status(test.service.cluster(ids["environment"], ids["cluster"])), 900)
            self.assertRegex(result.stdout, r"Resources: 1 added, 0 changed, 1 destroyed")

        other_licence = self.config(licence_label="other", extra="extra: second")
        self.run_steps([
            Step(config=self.config(), check=remember),
            Step(config=self.config(node_count=2), command="plan", exit_code=2, before=endpoint_kept),
            Step(config=self.config(extra="extra: second"), check=recorded_only),
            Step(config=other_licence, command="plan", exit_code=1, error=LICENCE_REFUSAL, check=refused),
            # -replace does not get past the refusal: the host asks for the plan of the change first.
            Step(command="apply", args=("-replace=orv_cluster.main",), exit_code=1, error=LICENCE_REFUSAL,
                 check=refused),
            Step(command="taint", args=("orv_cluster.main",)),
            Step(check=replaced_with_other_licence),
        ])

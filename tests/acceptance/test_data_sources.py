"""The data sources read back what the resources made, by id and by name, and list it in the service's
order, also after deletes; orv_defaults gives what the service offers. A look-up that gives both or
neither of id and name, and a name that picks no object or several, fail with errors that say so."""
import json

import harness
from harness import Ref, Step, block, cluster, configuration, environment, licence

ENVIRONMENT = Ref("orv_environment.main.id")
STATUS_NAMES = {100: "SCHEDULED", 200: "COMPLETED", 500: "READY", 800: "FAILED", 900: "DESTROYED"}
LOOKUP_RULE = 'Exactly one of "id" and "name" must be set'
# What each resource has that the service never returns, so its data source cannot.
NOT_READ = {"orv_environment": set(), "orv_license": {"content"},
            "orv_cluster": {"database_master_password", "database_master_password_wo",
                            "database_master_password_wo_version", "source_database_config",
                            "additional_configuration", "timeouts"}}


def data(kind, label, **arguments):
    return block("data", [kind, label], arguments)


def lookups():
    """Each object read back by id and by name; the lists once the objects exist; the defaults."""
    made = Ref("[orv_cluster.main]")
    return "".join([
        data("orv_environment", "by_id", id=ENVIRONMENT),
        data("orv_environment", "by_name", name=Ref("orv_environment.main.name")),
        data("orv_license", "by_id", id=Ref("orv_license.main.id")),
        data("orv_license", "by_name", name=Ref("orv_license.main.name")),
        data("orv_cluster", "by_id", environment_id=ENVIRONMENT, id=Ref("orv_cluster.main.id")),
        data("orv_cluster", "by_name", environment_id=ENVIRONMENT, name=Ref("orv_cluster.main.name")),
        data("orv_environments", "all", depends_on=made),
        data("orv_licenses", "all", depends_on=made),
        data("orv_clusters", "all", environment_id=ENVIRONMENT, depends_on=made),
        data("orv_clusters", "active", environment_id=ENVIRONMENT, only_active=True, depends_on=made),
        data("orv_defaults", "offer"),
    ])


def shared(record, values):
    """The members of a service record (or a resource's values) that the data source's values also have."""
    return {key: value for key, value in record.items() if key in values and key != "timeouts"}


def cluster_as_read(record):
    """What the cluster data sources give for a service record, beside the resource's attributes."""
    event = record["latest_event"]
    return {"status": STATUS_NAMES[event["cluster"]["state"]], "status_message": event["detail"]["message"]}


class DataSourcesTest(harness.AcceptanceTest):

    def resources(self):
        return environment() + licence(self) + cluster(self, license_id=Ref("orv_license.main.id"))

    def test_read_back_list_and_refuse(self):
        made = {}

        def make_others(test):
            # Made first, so the lists hold them before the configuration's objects; deleted later.
            made["environment"] = test.make_environment_at_service("other")
            made["licence"] = test.make_licence_at_service("other")

        def read_back(test, result):
            resources = test.state_resources()
            values = {address: r["values"] for address, r in resources.items()}
            environment_id = made["environment_id"] = values["orv_environment.main"]["id"]
            for kind, resource in (("orv_environment", "orv_environment.main"), ("orv_license", "orv_license.main"),
                                   ("orv_cluster", "orv_cluster.main")):
                for how in ("by_id", "by_name"):
                    got = values[f"data.{kind}.{how}"]
                    self.assertEqual(set(values[resource]) - set(got), NOT_READ[kind], f"{kind} {how}")
                    self.assertEqual(shared(values[resource], got), shared(got, values[resource]), f"{kind} {how}")
                    self.assertEqual(got["id"], values[resource]["id"])
            # Beside the resource's attributes, what only the service records.
            records = {"data.orv_environment.by_id": [e for e in test.service.environments()
                                                     if e["id"] == environment_id][0],
                       "data.orv_license.by_id": [lic for lic in test.service.licenses()
                                                  if lic["id"] == values["orv_license.main"]["id"]][0]}
            service_cluster = test.service.cluster(environment_id, values["orv_cluster.main"]["id"])
            records["data.orv_cluster.by_id"] = service_cluster
            for address, record in records.items():
                self.assertEqual(shared(record, values[address]), shared(values[address], record), address)
            cluster_values = values["data.orv_cluster.by_id"]
            self.assertEqual(shared(cluster_values, cluster_as_read(service_cluster)), cluster_as_read(service_cluster))
            self.assertEqual((cluster_values["status"], cluster_values["disable_backups"]), ("READY", False))
            self.assertNotIn("content", values["data.orv_license.by_id"])
            check_lists(test, values, environment_id)
            offered = test.service.api_ok("GET", "/v1/defaults")
            self.assertEqual(values["data.orv_defaults.offer"], {
                "id": "defaults", "vertica_versions": offered["vertica"]["versions"],
                "tool_commands": offered["vertica"]["tool_commands"],
                "sql_templates": offered["vertica"]["sql_templates"],
                "aws_instance_types": offered["aws"]["instance_types"]})
            data_values = {a: v for a, v in values.items() if a.startswith("data.")}
            self.assertEqual(test.secrets_in(json.dumps(data_values)), [])

        def check_lists(test, values, environment_id):
            """Each list as the service lists it, each element as its own data source reads it."""
            for address, listed, key in (
                    ("data.orv_environments.all", test.service.environments(), "environments"),
                    ("data.orv_licenses.all", test.service.licenses(), "licenses"),
                    ("data.orv_clusters.all", test.service.clusters(environment_id), "clusters"),
                    ("data.orv_clusters.active", [c for c in test.service.clusters(environment_id)
                                                  if harness.cluster_status(c) != 900], "clusters")):
                elements = values[address][key]
                self.assertEqual([e["id"] for e in elements], [r["id"] for r in listed], address)
                for element, record in zip(elements, listed):
                    self.assertEqual(shared(record, element), shared(element, record), address)
                    if key == "clusters":
                        self.assertEqual(shared(element, cluster_as_read(record)), cluster_as_read(record))
            for single, address, key in (("data.orv_environment.by_id", "data.orv_environments.all", "environments"),
                                         ("data.orv_license.by_id", "data.orv_licenses.all", "licenses"),
                                         ("data.orv_cluster.by_id", "data.orv_clusters.active", "clusters")):
                self.assertIn(values[single], values[address][key], single)

        def twins(test):
            # The service's names need not be unique: two environments named alike.
            test.service.fault(method="GET", path="/v1/environments", status=200, content_type="application/json",
                               body=json.dumps([{"id": "twin-1", "name": "twin"}, {"id": "twin-2", "name": "twin"}]))

        def delete_others(test):
            for path in (f"/v1/environments/{made['environment']}", f"/v1/licenses/{made['licence']}"):
                test.service.api_ok("DELETE", path)
            # A cluster destroyed at the service: listed, but not among the active ones.
            environment_id = made["environment_id"]
            gone = test.make_cluster_at_service(environment_id, harness.cluster_request(test, "gone"))
            test.service.api_ok("DELETE", f"/v1/environments/{environment_id}/clusters/{gone}")
            test.wait_for(lambda: harness.cluster_status(test.service.cluster(environment_id, gone)) == 900, 30,
                          "the deletion of cluster gone")

        def listed_after_deletes(test, result):
            values = {address: r["values"] for address, r in test.state_resources().items()}
            environment_id = made["environment_id"]
            self.assertEqual([e["name"] for e in values["data.orv_environments.all"]["environments"]], ["main"])
            self.assertEqual([e["name"] for e in values["data.orv_licenses.all"]["licenses"]], ["main-licence"])
            clusters = values["data.orv_clusters.all"]["clusters"]
            self.assertEqual([(c["name"], c["status"]) for c in clusters], [("main", "READY"), ("gone", "DESTROYED")])
            self.assertEqual([c["name"] for c in values["data.orv_clusters.active"]["clusters"]], ["main"])
            check_lists(test, values, environment_id)
            # Spares the destroy two of its polls: the deleted cluster then reads as gone at once.
            test.service.gone_after_delete(values["orv_cluster.main"]["id"])

        def errors_say(*expected):
            """The errors' summaries are these, each detail ending in its text; expected may be a function of
            the test."""
            def check(test, result):
                wanted = expected[0](test) if callable(expected[0]) else expected
                got = sorted((summary, detail) for _, summary, detail in result.errors)
                self.assertEqual([summary for summary, _ in got], sorted(summary for summary, _ in wanted))
                for summary, detail in wanted:
                    self.assertTrue(any(s == summary and d.endswith(detail) for s, d in got), (summary, detail, got))
                self.assertEqual(test.service.pending_faults(), [])
            return check

        self.run_steps([
            Step(config=configuration(self.resources(), lookups()), before=make_others, check=read_back),
            Step(config=configuration(self.resources(), data("orv_environment", "both", id="x", name="y"),
                                      data("orv_license", "neither")),
                 command="plan", exit_code=1, check=errors_say(
                     (LOOKUP_RULE, "Both are set: give the object's id or its name, not both."),
                     (LOOKUP_RULE, "Neither is set: give the object's id or its name."))),
            Step(config=configuration(self.resources(), data("orv_license", "missing", name="no-such-licence"),
                                      data("orv_environment", "twins", name="twin"),
                                      data("orv_cluster", "missing", environment_id=ENVIRONMENT, name="no-such")),
                 command="plan", exit_code=1, before=twins, check=errors_say(lambda test: [
                     ('found 0 licences named "no-such-licence"; a look-up by name needs exactly one', ""),
                     ('found 2 environments named "twin"; a look-up by name needs exactly one: give the id of one '
                      'of them (twin-1, twin-2)', ""),
                     (f'found 0 clusters named "no-such" in environment {made["environment_id"]}, not counting '
                      f'destroyed ones; a look-up by name needs exactly one', "")])),
            Step(config=configuration(self.resources(), lookups()), command="refresh", before=delete_others,
                 check=listed_after_deletes),
        ])


class LenientAnswersTest(harness.AcceptanceTest):
    # The odd list is served to one apply's reads only; later reads would see the real, empty service.
    destroy_args = ("-refresh=false",)

    def test_an_odd_record_in_a_list_breaks_nothing(self):
        """A member no one reads that holds a number beyond range, or a lone surrogate in a text: the list and
        a look-up by name still work, as with the service's own Go clients; the odd text reads as U+FFFD."""
        listed = json.dumps([
            {"id": "env-a", "name": "a\\ud800", "aws_iam_role_arn": "arn:a", "quota": 0},
            {"id": "env-b", "name": "b", "aws_iam_role_arn": "arn:b"},
        ]).replace('"quota": 0', '"quota": 1e400').replace("\\\\ud800", "\\ud800")

        def odd_list(test):
            test.service.fault(method="GET", path="/v1/environments", status=200, times=2,
                               content_type="application/json", body=listed)

        def read(test, result):
            outputs = json.loads(test.run_host("output", "-json", "-no-color").stdout)
            self.assertEqual(outputs["names"]["value"], ["a\ufffd", "b"])
            self.assertEqual(outputs["b_role"]["value"], "arn:b")

        self.run_steps([
            Step(config=configuration(data("orv_environments", "all"), data("orv_environment", "b", name="b"),
                                      block("output", ["names"],
                                            {"value": Ref("data.orv_environments.all.environments[*].name")}),
                                      block("output", ["b_role"], {"value": Ref("data.orv_environment.b.aws_iam_role")})),
                 before=odd_list, check=read, converges=False),
        ])

"""Values the service does not offer, refused at plan before anything is created."""
import harness
from harness import Ref, Step, cluster, configuration, count, environment

REFUSAL = "Value not offered by the service"
DEFAULTS = "/v1/defaults"


class OfferTest(harness.AcceptanceTest):

    def test_values_not_on_offer_are_refused_at_plan(self):
        """Each value not on offer is refused on its attribute, quoting the offer, with nothing written;
        offered values plan as usual; an offer that cannot be read leaves the check to the service; many
        clusters planned at once read the offer once."""
        offered = self.service.api_ok("GET", DEFAULTS)
        versions, instance_types = offered["vertica"]["versions"], offered["aws"]["instance_types"]
        not_offered = configuration(environment(), cluster(self, vertica_version="9.9.9",
                                                           aws_instance_type="z9.huge"))

        def refused(test, result):
            self.assertEqual([r["method"] for r in result.requests if r["method"] != "GET"], [])
            self.assertEqual(count(result.requests, "GET", DEFAULTS), 1)
            details = [d for _, s, d in result.errors if s == REFUSAL]
            self.assertEqual(len(details), 2, result.errors)
            version, instance_type = sorted(details, key=lambda d: "aws_instance_type" in d)
            self.assertIn('aws_instance_type "z9.huge"', instance_type)
            self.assertIn(", ".join(f'"{t}"' for t in instance_types), instance_type)
            self.assertIn('vertica_version "9.9.9"', version)
            self.assertIn(", ".join(f'"{v}"' for v in versions), version)
            self.assertIn(DEFAULTS, version)
            for attribute in ("vertica_version", "aws_instance_type"):
                self.assertRegex(result.output, rf'{attribute}\s*=\s*"(9\.9\.9|z9\.huge)"')  # the line it refers to
            self.assertEqual(test.state_resources(), {})

        def unreadable_offer(test):
            test.service.fault(method="GET", path=DEFAULTS, status=500, times=1, content_type="text/plain",
                               body="defaults broken")

        def left_to_the_service(test, result):
            self.assertEqual(result.errors, [])
            self.assertIn("Plan: 2 to add", result.stdout)
            self.assertIn("[WARN] The service's offer (GET /v1/defaults) could not be read", test.plugin_log())

        def one_request(test, result):
            self.assertEqual(count(result.requests, "GET", DEFAULTS), 1)
            self.assertIn("Plan: 51 to add", result.stdout)

        many = configuration(environment(), cluster(self, "many", count=50, name=Ref('"many-${count.index}"')))
        self.run_steps([
            Step(config=not_offered, exit_code=1, error=REFUSAL, check=refused),
            Step(config=configuration(environment(), cluster(self, vertica_version=versions[-1],
                                                             aws_instance_type=instance_types[-1])),
                 command="plan", exit_code=2,
                 check=lambda test, result: self.assertEqual(result.errors, [])),
            Step(config=not_offered, command="plan", exit_code=2, before=unreadable_offer,
                 check=left_to_the_service),
            Step(config=many, command="plan", exit_code=2, check=one_request),
        ])
        self.assertEqual(self.service.pending_faults(), [])

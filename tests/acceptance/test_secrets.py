"""Secrets stay secret: a whole life at TF_LOG=TRACE, then every log and output is searched."""
import os

import harness
from harness import Ref, Step, cluster, configuration, environment, licence


class SecretsTest(harness.AcceptanceTest):
    host_log = {"TF_LOG": "TRACE", "TF_LOG_PROVIDER": "TRACE"}

    def config(self, **settings):
        # Secrets written into the configuration as they are: the provider's schema must hide them.
        return configuration(environment(), licence(self),
                             cluster(self, license_id=Ref("orv_license.main.id"), **settings))

    def test_no_secret_in_any_log_or_output(self):
        def state_file(test, result):
            # The state keeps what the configuration gave (password, licence), never the environment's API token.
            found = test.secrets_in(harness.read(os.path.join(test.workspace, "terraform.tfstate")))
            self.assertIn("database password", found)  # the search finds what is there
            self.assertEqual(set(found) - {"database password", "licence content"}, set())
            self.assertIn("orv_cluster", harness.read(os.path.join(test.workspace, "terraform.tfstate")))

        self.run_steps([
            Step(config=self.config()),
            Step(config=self.config(node_count=2), check=state_file),
        ])
        log = self.plugin_log()
        self.assertIn("[INFO] Building auth structure", log, "the plugin's lines are not in the host's log")
        self.assertIn("Cluster State: DESTROYED", log)
        places = {"the host's log (TF_LOG=TRACE)": log, "the service's log": harness.read(self.service.log_path)}
        for args, output in self.outputs:
            if args[:2] != ["show", "-json"]:  # the state as JSON holds the configured secrets by design
                where = f"the output of {args[0]}"
                places[where] = places.get(where, "") + output
        leaks = {where: found for where, text in places.items() if (found := self.secrets_in(text))}
        self.assertEqual(leaks, {}, "secrets found (named, not shown)")

"""The configurations under examples/ are valid for the built plugin: the main job's lifecycle
configuration, and the snippets put together in one folder as examples/README.md says."""
import glob
import os
import shutil

import harness

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")


class ExamplesTest(harness.AcceptanceTest):

    def validate(self, files):
        """init and validate in the workspace with these files copied in; the validate's result."""
        for path in files:
            # Snippets share the name resource.tf; each keeps its folder's name.
            name = os.path.basename(os.path.dirname(path)) + "_" + os.path.basename(path)
            shutil.copy(path, os.path.join(self.workspace, name))
        self.expect_exit(self.run_host("init", "-input=false", "-no-color"), 0)
        return self.run_host("validate", "-no-color")

    def check_valid(self, files):
        result = self.validate(files)
        self.assertEqual(result.exit_code, 0, self.redact(result.output))
        self.assertIn("The configuration is valid", result.output)
        self.assertEqual(result.errors, [])

    def test_lifecycle_configuration(self):
        self.check_valid([os.path.join(EXAMPLES, "lifecycle", "main.tf")])

    def test_snippets_together(self):
        snippets = sorted(glob.glob(os.path.join(EXAMPLES, "*", "*", "*.tf")))
        self.assertIn(os.path.join(EXAMPLES, "resources", "orv_cluster", "resource.tf"), snippets)
        self.check_valid([os.path.join(EXAMPLES, "provider", "provider.tf"), *snippets])

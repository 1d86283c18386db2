"""The provider block: two accounts on two services from one configuration through an alias,
each request with its own credentials, and a url checked before any plan."""
import os
import secrets

import harness
from harness import LocalService, count, environment, normalise

SECOND_TOKEN_VARIABLE = "TF_VAR_second_token"


def two_accounts(test, second):
    return f"""terraform {{
  required_providers {{
    orv = {{
      source  = "orv/orv"
      version = "{harness.PROVIDER_VERSION}"
    }}
  }}
}}

variable "second_token" {{
  type      = string
  sensitive = true
}}

provider "orv" {{}}

provider "orv" {{
  alias     = "second"
  url       = "{second.url}"
  token     = var.second_token
  client_id = "{second.client_id}"
}}

{environment("first")}
resource "orv_environment" "second" {{
  provider     = orv.second
  name         = "second"
  aws_iam_role = "arn:aws:iam::123456789012:role/second"
}}
"""


class ProviderBlockTest(harness.AcceptanceTest):

    def test_an_alias_manages_a_second_account_on_a_second_service(self):
        second_dir = os.path.join(self.dir, "second")
        os.makedirs(second_dir)
        second = LocalService(second_dir, "acc2-" + secrets.token_hex(16), "cid2-" + secrets.token_hex(8),
                              self.phase_seconds)
        self.addCleanup(second.stop)
        env = {SECOND_TOKEN_VARIABLE: second.token}
        self.secret_values = lambda: {"token": self.token, "client id": self.client_id,
                                      "second token": second.token, "second client id": second.client_id}

        def each_on_its_own(test, result):
            self.assertEqual([e["name"] for e in test.service.environments()], ["first"])
            self.assertEqual([e["name"] for e in second.environments()], ["second"])
            # orv-local answers 401 to any other credentials: one create each, accepted.
            self.assertEqual(count(test.service.requests(), "POST", "/v1/environments"), 1)
            self.assertEqual(count(second.requests(), "POST", "/v1/environments"), 1)
            self.assertEqual(test.secrets_in(result.output + harness.read(test.tf_log)), [])

        self.write_config(two_accounts(self, second))
        result = self.run_command("apply", env=env)
        self.expect_exit(result, 0)
        each_on_its_own(self, result)
        self.expect_empty_plan(env=env)
        self.expect_exit(self.run_command("destroy", env=env), 0)
        self.assertEqual(self.state_resources(), {})
        self.expect_service_empty()
        self.assertEqual(second.environments(), [], "the second service still holds its environment")

    def test_an_unusable_url_is_refused_before_the_plan(self):
        """Read as requests are built from it: what no request could use is refused at validation in the
        block and at configure in ORV_URL, naming where it came from and never showing a password."""
        password = "pw-" + secrets.token_hex(6)
        cases = [("ftp://127.0.0.1/", 'its scheme is "ftp"; it must be http or https'),
                 ("http://", "it has no host"),
                 ("http:/127.0.0.1:1", "it has no host"),
                 (self.service.url + "/api/%zz", 'invalid URL escape "%zz"'),
                 (self.service.url + "/?x=1", 'has a query ("?x=1")'),
                 (f"http://user:{password}?@127.0.0.1:1/", "cannot be used")]
        for url, why in cases:
            with self.subTest(url=url):
                self.write_config(harness.configuration(environment()).replace(
                    'provider "orv" {}', f'provider "orv" {{\n  url = "{url}"\n}}'))
                result = self.run_command("plan")
                self.expect_exit(result, 1)
                self.expect_error(result, "Invalid url")
                self.assertIn(why, normalise(result.output))
                self.assertIn('url "', normalise(result.output))
                self.assertNotIn(password, result.output)

                self.write_config(harness.configuration(environment()))
                result = self.run_command("plan", env={"ORV_URL": url})
                self.expect_exit(result, 1)
                self.assertIn('ORV_URL "', normalise(result.output))
                self.assertIn(why, normalise(result.output))
                self.assertNotIn(password, result.output + harness.read(self.tf_log))
        self.assertEqual(self.service.requests(), [])

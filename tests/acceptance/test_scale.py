"""Many objects in one apply and one destroy: 50 environments, 20 clusters."""
import harness
from harness import Ref, Step, block, configuration, count

ENVIRONMENTS, CLUSTERS = 50, 20
# Enough for every object at once, so that the cluster waits overlap instead of queueing.
PARALLELISM = "-parallelism=80"


class ScaleTest(harness.AcceptanceTest):
    destroy_args = (PARALLELISM,)

    def config(self):
        environments = block("resource", ["orv_environment", "many"], {
            "count": ENVIRONMENTS,
            "name": Ref('"environment-${count.index}"'),
            "aws_iam_role": "arn:aws:iam::123456789012:role/many",
        })
        clusters = block("resource", ["orv_cluster", "many"], {
            "count": CLUSTERS,
            "name": Ref('"cluster-${count.index}"'),
            "environment_id": Ref("orv_environment.many[count.index].id"),
            "storage_size": 100,
            "vertica_version": "12.0.4",
            "aws_region": "us-east-1",
            "aws_vpc_id": "vpc-0123456789abcdef0",
            "aws_subnet_id": "subnet-0123456789abcdef0",
            "database_name": "many",
            "database_master_password": self.db_password,
            "protected_delete": False,
        })
        return configuration(environments, clusters)

    def test_fifty_environments_and_twenty_clusters(self):
        def all_created(test, result):
            resources = test.state_resources()
            self.assertEqual(len(resources), ENVIRONMENTS + CLUSTERS)
            self.assertFalse([a for a, r in resources.items() if r.get("tainted")])
            self.assertEqual(count(result.requests, "POST", "/v1/environments"), ENVIRONMENTS)
            self.assertEqual(count(result.requests, "POST", r"/v1/environments/[^/]+/clusters"), CLUSTERS)
            at_service = test.service.environments()
            self.assertEqual(len(at_service), ENVIRONMENTS)
            clusters = [c for e in at_service for c in test.service.clusters(e["id"])]
            self.assertEqual(sorted(c["name"] for c in clusters), sorted(f"cluster-{i}" for i in range(CLUSTERS)))
            self.assertTrue(all(harness.cluster_status(c) == 500 for c in clusters))
            state_ids = {r["values"]["id"] for a, r in resources.items() if a.startswith("orv_cluster.")}
            self.assertEqual(state_ids, {c["id"] for c in clusters})

        self.run_steps([Step(config=self.config(), args=(PARALLELISM,), check=all_created)])

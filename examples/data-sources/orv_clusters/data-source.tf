# The clusters of that environment that are not destroyed.
data "orv_clusters" "shared" {
  environment_id = data.orv_environment.shared.id
  only_active    = true
}

output "shared_cluster_endpoints" {
  value = { for c in data.orv_clusters.shared.clusters : c.name => c.database_endpoint }
}

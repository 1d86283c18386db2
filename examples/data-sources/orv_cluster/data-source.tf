# A cluster in that environment, picked by its name (or give its `id` instead).
data "orv_cluster" "reporting" {
  environment_id = data.orv_environment.shared.id
  name           = "reporting"
}

output "reporting_endpoint" {
  value = data.orv_cluster.reporting.database_endpoint
}

output "reporting_status" {
  value = data.orv_cluster.reporting.status # "READY" once it is up
}

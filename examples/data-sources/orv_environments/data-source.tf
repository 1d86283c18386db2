data "orv_environments" "all" {}

output "environment_names" {
  value = data.orv_environments.all.environments[*].name
}

output "environment_ids_by_name" {
  value = { for e in data.orv_environments.all.environments : e.name => e.id }
}

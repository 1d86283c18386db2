# An environment that another team manages, picked by its name (or give its `id` instead).
data "orv_environment" "shared" {
  name = "shared-services"
}

output "shared_environment_id" {
  value = data.orv_environment.shared.id
}

output "shared_environment_role" {
  value = data.orv_environment.shared.aws_iam_role
}

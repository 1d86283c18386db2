# Keep the password out of the configuration, for example:
#   export TF_VAR_db_password='<choose-a-strong-password>'
# Ephemeral: Terraform keeps it out of saved plans (Terraform 1.10 or later).
variable "db_password" {
  description = "Master password of the cluster's database."
  type        = string
  sensitive   = true
  ephemeral   = true
}

resource "orv_cluster" "main" {
  name           = "reporting"
  environment_id = orv_environment.main.id
  license_id     = orv_license.main.id

  node_count        = 3
  storage_size      = 500
  aws_instance_type = "m4.large"
  vertica_version   = "12.0.4"
  aws_region        = "us-east-1"
  aws_vpc_id        = "vpc-0123456789abcdef0"
  aws_subnet_id     = "subnet-0123456789abcdef0"

  database_name = "reporting"
  # Write-only (Terraform 1.11 or later): sent at creation, never stored in the
  # plan or the state. Change the version to re-create with a new password.
  database_master_password_wo         = var.db_password
  database_master_password_wo_version = 1

  # The default. The service refuses to delete a protected cluster: set this to
  # false and apply before destroying the cluster.
  protected_delete = true

  timeouts {
    # Also used while waiting for in-place updates and for deletion.
    create = "45m"
  }
}

output "database_endpoint" {
  value = orv_cluster.main.database_endpoint
}

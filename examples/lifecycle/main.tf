# A complete lifecycle against the orv service (or the local orv-local):
# an environment, a licence, a cluster that uses both, and the demonstration
# data source. See README.md in this folder.

terraform {
  required_providers {
    orv = {
      source = "orv/orv"
    }
  }
}

# Configured from ORV_TOKEN, ORV_CLIENT_ID and ORV_URL.
provider "orv" {}

variable "node_count" {
  default = 1
}

# For the local service only; pass a real password with TF_VAR_db_password.
variable "db_password" {
  sensitive = true
  default   = "change-me-local-only"
}

resource "orv_environment" "main" {
  name         = "lifecycle-demo"
  aws_iam_role = "arn:aws:iam::123456789012:role/orv-lifecycle-demo"
}

resource "orv_license" "main" {
  name    = "lifecycle-demo-licence"
  content = "LICENSE-DEMO-0001"
}

resource "orv_cluster" "main" {
  name                     = "lifecycle-demo"
  environment_id           = orv_environment.main.id
  license_id               = orv_license.main.id
  node_count               = var.node_count
  storage_size             = 100
  aws_instance_type        = "m4.large"
  vertica_version          = "12.0.4"
  aws_region               = "us-east-1"
  aws_vpc_id               = "vpc-0123456789abcdef0"
  aws_subnet_id            = "subnet-0123456789abcdef0"
  database_name            = "demo"
  database_master_password = var.db_password
  disable_backups          = false
  protected_delete         = false

  timeouts {
    create = "10m"
  }
}

data "orv_data_source" "demo" {
  inputs = {
    greeting = "hello"
  }
}

output "cluster_endpoint" {
  value = orv_cluster.main.database_endpoint
}

# The data source's inputs, echoed. (Not its "random" attribute: that changes at
# every read, so an output of it would make every plan propose a change.)
output "data_source_outputs" {
  value = data.orv_data_source.demo.outputs
}

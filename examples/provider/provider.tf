terraform {
  required_providers {
    orv = {
      source = "orv/orv"
    }
  }
}

# The provider block takes no arguments. Configure the provider through the
# environment before running Terraform:
#
#   ORV_TOKEN      your API token (required)
#   ORV_CLIENT_ID  your client id (required)
#   ORV_URL        API base URL (optional; unset means the production API)
provider "orv" {}

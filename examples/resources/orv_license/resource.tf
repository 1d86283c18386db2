# Keep the licence text out of the configuration, for example:
#   export TF_VAR_license_content="$(cat /secure/path/license.dat)"
variable "license_content" {
  description = "The whole text of the licence file."
  type        = string
  sensitive   = true
}

resource "orv_license" "main" {
  name    = "reporting-licence"
  content = var.license_content
}

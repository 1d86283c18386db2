data "orv_licenses" "all" {}

output "license_names" {
  value = data.orv_licenses.all.licenses[*].name
}

# A licence that another team uploaded, for a cluster's license_id.
data "orv_license" "site" {
  name = "site-licence"
}

output "site_license_id" {
  value = data.orv_license.site.id
}

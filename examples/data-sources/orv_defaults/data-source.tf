data "orv_defaults" "offer" {}

output "offered_vertica_versions" {
  value = data.orv_defaults.offer.vertica_versions
}

output "offered_instance_types" {
  value = data.orv_defaults.offer.aws_instance_types
}

output "sql_template_keys" {
  value = data.orv_defaults.offer.sql_templates[*].key
}

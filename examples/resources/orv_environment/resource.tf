resource "orv_environment" "main" {
  name         = "reporting"
  aws_iam_role = "arn:aws:iam::123456789012:role/orv-reporting"
}

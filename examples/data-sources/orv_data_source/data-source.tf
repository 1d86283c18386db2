data "orv_data_source" "demo" {
  inputs = {
    greeting = "hello"
  }
}

output "outputs" {
  value = data.orv_data_source.demo.outputs # { greeting = "hello" }
}

output "random" {
  value = data.orv_data_source.demo.random # a new number on every read
}

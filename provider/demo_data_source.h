// The demonstration data source `orv_data_source`, which reads nothing at the
// service: it shows how a data source is declared.
#pragma once

#include <map>
#include <string>

#include "framework/model.h"

namespace provider {

// The demonstration data source: echoes its inputs, draws a random number and
// fills an optional attribute with a computed default.
struct DemoData {
  std::map<std::string, std::string> inputs;
  std::map<std::string, std::string> outputs;
  std::string random;
  std::string hasComputedDefault;

  static auto Fields();
};

orv::tf::ResourceDefinition dataSource();
orv::Status dataSourceRead(DemoData& data, orv::tf::Instance& instance, const orv::tf::NoConfig&);

}  // namespace provider

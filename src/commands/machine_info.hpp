#pragma once

#include "lib/json.hpp"

#include <string>
#include <vector>

namespace velcor::commands {

struct MachineInfo {
  std::string hostname;
  std::vector<std::string> ips;  // zero or one address
};

// {"hostname": ..., "ips": [...]} in that order.
Json to_json(const MachineInfo& info);

MachineInfo machine_info();

}  // namespace velcor::commands

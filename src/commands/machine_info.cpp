#include "commands/machine_info.hpp"

#include "commands/commands.hpp"
#include "platform/core/host.hpp"

namespace velcor::commands {

Json to_json(const MachineInfo& info) {
  // Byte order of the keys is also the record's order.
  return Json{{"hostname", to_valid_utf8(info.hostname)}, {"ips", info.ips}};
}

MachineInfo machine_info() {
  MachineInfo info;
  info.hostname = platform::host_name();
  if (auto ip = platform::local_ipv4_toward(platform::ADDRESS_PROBE_TARGET())) info.ips.push_back(*ip);
  return info;
}

Task get_machine_info() { co_return to_json(machine_info()); }

}  // namespace velcor::commands

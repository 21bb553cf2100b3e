#include "commands/commands.hpp"

namespace velcor::commands {

Task ssh_connect(std::string, std::uint16_t, std::string, std::optional<std::string>) { co_return not_built("ssh_connect"); }

Task ssh_disconnect() { co_return not_built("ssh_disconnect"); }

Task ssh_is_connected() { co_return not_built("ssh_is_connected"); }

}  // namespace velcor::commands

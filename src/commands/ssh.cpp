#include "commands/commands.hpp"

namespace velcor::commands {

Task ssh_connect(std::string, std::uint16_t, std::string, std::optional<std::string>) { co_return not_built("ssh_connect"); }

Task ssh_disconnect() { co_return not_built("ssh_disconnect"); }

Task ssh_is_connected() { co_return not_built("ssh_is_connected"); }

Task ssh_list_files(std::string) { co_return not_built("ssh_list_files"); }

Task ssh_read_file(std::string) { co_return not_built("ssh_read_file"); }

Task ssh_rename_file(std::string, std::string) { co_return not_built("ssh_rename_file"); }

}  // namespace velcor::commands

#include "commands/commands.hpp"

namespace velcor::commands {

Task ssh_list_files(std::string) { co_return not_built("ssh_list_files"); }

Task ssh_read_file(std::string) { co_return not_built("ssh_read_file"); }

Task ssh_rename_file(std::string, std::string) { co_return not_built("ssh_rename_file"); }

}  // namespace velcor::commands

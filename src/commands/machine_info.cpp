#include "commands/commands.hpp"

namespace velcor::commands {

Task get_machine_info() { co_return not_built("get_machine_info"); }

}  // namespace velcor::commands

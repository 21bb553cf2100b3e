#include "commands/commands.hpp"

namespace velcor::commands {

Task enhance_fields(std::string, std::vector<std::string>) { co_return not_built("enhance_fields"); }

}  // namespace velcor::commands

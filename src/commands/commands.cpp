/*
 * The refusal a command without a body answers, naming that command.
 */
#include "commands/commands.hpp"

namespace velcor::commands {

CommandResult not_built(std::string_view command) {
  return std::unexpected("The command " + std::string(command) + " is not available in this build yet");
}

}  // namespace velcor::commands

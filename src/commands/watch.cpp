#include "commands/commands.hpp"

namespace velcor::commands {

Task watch_start(std::string, WindowHandle) { co_return not_built("watch_start"); }

Task watch_stop() { co_return not_built("watch_stop"); }

}  // namespace velcor::commands

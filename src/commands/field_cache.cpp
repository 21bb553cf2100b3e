#include "commands/commands.hpp"

namespace velcor::commands {

Task read_field_cache(WindowHandle) { co_return not_built("read_field_cache"); }

Task write_field_cache(Json, WindowHandle) { co_return not_built("write_field_cache"); }

}  // namespace velcor::commands

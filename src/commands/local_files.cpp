#include "commands/commands.hpp"

namespace velcor::commands {

Task read_file(std::string) { co_return not_built("read_file"); }

Task pick_files(WindowHandle) { co_return not_built("pick_files"); }

Task pick_folder(WindowHandle) { co_return not_built("pick_folder"); }

Task rename_file(std::string, std::string) { co_return not_built("rename_file"); }

}  // namespace velcor::commands

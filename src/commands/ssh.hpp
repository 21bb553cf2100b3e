#pragma once
// The program-wide SSH session slot.

#include "ssh_manager/session.hpp"

#include <expected>
#include <memory>
#include <string>

namespace velcor::commands {

// A new reference to the session in the slot, or "Not connected". Hold it for the
// whole command: the session lives on while a reference remains.
std::expected<std::shared_ptr<ssh::SshSession>, std::string> current_ssh_session();

}  // namespace velcor::commands

#include "commands/ssh.hpp"

#include "commands/commands.hpp"

#include <mutex>

namespace velcor::commands {
namespace {

struct SessionSlot {
  std::mutex mutex;
  std::shared_ptr<ssh::SshSession> session;
};

// Never destroyed: a session still in the slot at exit ends with the process.
SessionSlot& SSH_SESSION() {
  static auto* slot = new SessionSlot;
  return *slot;
}

// The slot's old occupant leaves under the lock; its destruction only signals.
void replace_session(std::shared_ptr<ssh::SshSession> next) {
  SessionSlot& slot = SSH_SESSION();
  std::lock_guard lock(slot.mutex);
  slot.session = std::move(next);
}

}  // namespace

std::expected<std::shared_ptr<ssh::SshSession>, std::string> current_ssh_session() {
  SessionSlot& slot = SSH_SESSION();
  std::lock_guard lock(slot.mutex);
  if (!slot.session) return std::unexpected(std::string("Not connected"));
  return slot.session;
}

Task ssh_connect(std::string host, std::uint16_t port, std::string username, std::optional<std::string> password) {
  auto opened = co_await ssh::open_ssh_session(host, port, std::move(username), std::move(password));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  replace_session(std::shared_ptr<ssh::SshSession>(std::move(*opened)));
  co_return Json{{"hostname", std::move(host)}, {"ok", true}};
}

Task ssh_disconnect() {
  replace_session(nullptr);
  co_return Json{{"ok", true}};
}

Task ssh_is_connected() {
  SessionSlot& slot = SSH_SESSION();
  bool connected;
  {
    std::lock_guard lock(slot.mutex);
    connected = slot.session != nullptr;
  }
  co_return Json(connected);
}

}  // namespace velcor::commands

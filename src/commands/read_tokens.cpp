// Read tokens live as long as the page that holds them: it forgets each one it
// stops holding, and the rest go with the page.

#include "commands/commands.hpp"
#include "commands/ssh.hpp"
#include "platform/core/read_identity.hpp"

#include <algorithm>
#include <mutex>

namespace velcor::commands {
namespace {

// The pages numbered up to this one are gone. Held while a token is given its
// page, so that a read ending just as its page goes keeps nothing.
struct GonePages {
  std::mutex mutex;
  std::uint64_t up_to = 0;
};

GonePages& gone_pages() {
  static auto* gone = new GonePages();
  return *gone;
}

// The connection's own store; none without a connection.
platform::ReadIdentityStore<platform::TokenRead<ssh::RemoteIdentity>>* remote_tokens(
    const std::shared_ptr<ssh::SshSession>& session) {
  return session ? &session->read_tokens : nullptr;
}

std::shared_ptr<ssh::SshSession> session_now() {
  auto session = current_ssh_session();
  return session ? std::move(*session) : nullptr;
}

}  // namespace

void page_read_token(std::uint64_t page, const std::string& token) {
  if (page == 0) return;
  auto session = session_now();
  auto* remote = remote_tokens(session);
  GonePages& gone = gone_pages();
  std::lock_guard lock(gone.mutex);
  if (page <= gone.up_to) {
    platform::local_read_tokens().forget(token);
    if (remote) remote->forget(token);
    return;
  }
  platform::local_read_tokens().own(token, page);
  if (remote) remote->own(token, page);
}

void forget_page_read_tokens(std::uint64_t page) {
  if (page == 0) return;
  auto session = session_now();
  auto* remote = remote_tokens(session);
  GonePages& gone = gone_pages();
  std::lock_guard lock(gone.mutex);
  gone.up_to = std::max(gone.up_to, page);
  platform::local_read_tokens().forget_owned_up_to(page);
  if (remote) remote->forget_owned_up_to(page);
}

Task forget_read_tokens(std::vector<std::string> tokens) {
  auto session = session_now();
  auto* remote = remote_tokens(session);
  for (const auto& token : tokens) {
    platform::local_read_tokens().forget(token);
    if (remote) remote->forget(token);
  }
  co_return Json{{"ok", true}};
}

}  // namespace velcor::commands

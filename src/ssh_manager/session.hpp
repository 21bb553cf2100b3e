#pragma once
// The open SSH connection with its SFTP session, and how one is opened.

#include "platform/core/read_identity.hpp"
#include "ssh_manager/connection.hpp"
#include "ssh_manager/sftp_client.hpp"

#include <asio.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace velcor::ssh {

struct SshSession {
  SshClient client;
  // The SFTP session; its operations take its own asynchronous lock, so the
  // request sequences of two commands never interleave.
  std::shared_ptr<SftpSession> sftp;
  // What ssh_read_file saw of each remote path over this connection; a new
  // connection starts without any.
  platform::ReadIdentityStore<RemoteIdentity> read_identities;
  // The same for the reads given a token, by the token's text.
  platform::ReadIdentityStore<platform::TokenRead<RemoteIdentity>> read_tokens;

  SshSession(SshClient c, std::shared_ptr<SftpSession> s) : client(std::move(c)), sftp(std::move(s)) {}
  // The client handle goes first, then the SFTP session (which ends its channel).
  ~SshSession();
};

// Connects, checks the host key, authenticates with the password, opens the
// "sftp" subsystem and starts SFTP on it; or the text of the first failure.
asio::awaitable<std::expected<std::unique_ptr<SshSession>, std::string>> open_ssh_session(
    std::string host, std::uint16_t port, std::string username, std::optional<std::string> password);

}  // namespace velcor::ssh

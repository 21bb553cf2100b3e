#pragma once
// One SSH connection: its session task on the runtime owns every libssh call of
// the connection; the client handle and the channel stream reach it only by
// posting to it.

#include "ssh_manager/async.hpp"
#include "ssh_manager/sftp_client.hpp"  // ChannelIo

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velcor::ssh {

inline constexpr std::chrono::seconds SSH_KEEPALIVE_INTERVAL{30};
inline constexpr unsigned SSH_KEEPALIVE_MAX = 3;

// The server's public host key as the key exchange delivered it.
struct ServerKey {
  std::string type_name;           // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...
  std::vector<std::uint8_t> blob;  // the key in SSH wire encoding
};

// What the session task asks about the host it was told to reach.
struct SshClientHandler {
  std::string host;  // exactly as the caller gave it
  std::uint16_t port = 0;

  // true: accept; false: refuse; a text: refuse with that text.
  asio::awaitable<std::expected<bool, std::string>> check_host_key(ServerKey key) const;
};

struct ClientConfig {
  std::chrono::steady_clock::duration keepalive_interval = SSH_KEEPALIVE_INTERVAL;
  unsigned keepalive_max = SSH_KEEPALIVE_MAX;
  std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
  std::uint32_t rekey_seconds = 3600;
};

// The keep-alive interval new connections use. Tests shorten it; nothing else
// changes it.
std::chrono::steady_clock::duration keepalive_interval();
void set_keepalive_interval_for_testing(std::chrono::steady_clock::duration interval);

struct Connection;  // the session task's own state

// The client handle of one connection. Dropping it sends nothing: the session
// task ends the connection once no channel is in use either.
class SshClient {
 public:
  SshClient() = default;
  SshClient(SshClient&&) noexcept = default;
  SshClient& operator=(SshClient&& other) noexcept;
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;
  ~SshClient();

  // Starts the session task on `socket_fd`, a connected TCP socket it takes over.
  static SshClient start(int socket_fd, ClientConfig config, SshClientHandler handler);

  // Until the first key exchange is complete and the host key accepted; otherwise
  // the task's own failure text.
  asio::awaitable<std::expected<void, std::string>> key_exchange_done();

  // true when the server accepts; false when it refuses or the connection ends
  // first; an error only when the request cannot reach the session task.
  asio::awaitable<std::expected<bool, std::string>> authenticate_password(std::string username,
                                                                          std::string password);

  // The connection's session channel, then a subsystem on it.
  asio::awaitable<std::expected<void, std::string>> open_session_channel();
  asio::awaitable<std::expected<void, std::string>> request_subsystem(std::string name);
  // The channel as a byte stream (only after the channel is open).
  ChannelIo channel_io();
  // Ends the channel without using it (a failed start).
  void close_channel();

  void reset();
  explicit operator bool() const { return connection_ != nullptr; }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace velcor::ssh

/*
 * Opens an SSH connection that carries an SFTP session, returning the text of the first step that
 * fails. A literal address is used as is; any other host goes through the system resolver on the
 * blocking pool, and each endpoint is tried in order until one connects. The descriptor then
 * passes to the SSH client, which finishes key exchange, authenticates with the password, opens a
 * session channel and the "sftp" subsystem. The client and the started SFTP session are then moved
 * into an SshSession. The password is wiped on every exit path.
 */
#include "ssh_manager/session.hpp"

#include "lib/runtime.hpp"
#include "platform/core/os_error.hpp"
#include "ssh_manager/known_hosts.hpp"

#include <netdb.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

namespace velcor::ssh {
namespace {

constexpr std::string_view kConnectFailed = "Connect failed: ";

std::string connect_failed(std::string_view text) { return std::string(kConnectFailed) + std::string(text); }

struct Resolved {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::string error;
};

// The system resolver; blocking, so it runs on the blocking pool.
Resolved resolve(const std::string& host, std::uint16_t port) {
  Resolved out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // These codes give an empty result with no error text, so connect_tcp reports "could not resolve
  // to any address".
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return out;  // no address at all
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno, not in gai_strerror's text.
    out.error = rc == EAI_SYSTEM ? platform::last_os_error_text() : std::string(::gai_strerror(rc));
    return out;
  }
  for (addrinfo* a = found; a; a = a->ai_next) {
    // Only IPv4 and IPv6 entries are kept, the only families a TCP endpoint can hold.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint ep;
    // The raw sockaddr bytes are copied, and resize then records their length in the endpoint.
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.resize(a->ai_addrlen);
    out.endpoints.push_back(ep);
  }
  ::freeaddrinfo(found);
  return out;
}

// A connected socket's descriptor, or the failure of the last address tried.
asio::awaitable<std::expected<int, std::string>> connect_tcp(const std::string& host, std::uint16_t port) {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::error_code literal_error;
  // A host that parses as an address skips the resolver and its blocking-pool round trip.
  asio::ip::address literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(literal, port);
  } else {
    auto job = [host, port]() { return resolve(host, port); };
    auto resolved = co_await run_blocking(std::move(job));
    if (!resolved) co_return std::unexpected(resolved.error());
    if (!resolved->error.empty()) co_return std::unexpected(resolved->error);
    endpoints = std::move(resolved->endpoints);
  }
  // This default is what is reported when the endpoint list is empty.
  std::string last_error = "could not resolve to any address";
  auto executor = co_await asio::this_coro::executor;
  for (const auto& endpoint : endpoints) {
    asio::ip::tcp::socket socket(executor);
    asio::error_code ec;
    co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    // release() hands the descriptor to the caller, so the socket's destructor does not close it.
    if (!ec) co_return socket.release();
    // Each failure overwrites the last, so the reported text is that of the final address tried.
    last_error = ec.category() == asio::system_category() ? platform::os_error_text(ec.value()) : ec.message();
  }
  co_return std::unexpected(last_error);
}

void wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

SshSession::~SshSession() {
  // The session task ends the connection once the SFTP client has ended its channel.
  client.reset();
  sftp.reset();
}

asio::awaitable<std::expected<std::unique_ptr<SshSession>, std::string>> open_ssh_session(
    std::string host, std::uint16_t port, std::string username, std::optional<std::string> password) {
  // A scope guard wipes the password on every co_return, including the early failures before it is
  // used.
  struct Wiper {
    std::optional<std::string>& secret;
    ~Wiper() {
      if (secret) wipe(*secret);
    }
  } wiper{password};

  if (auto unsafe = unsafe_host_text(host)) co_return std::unexpected(connect_failed(*unsafe));

  ClientConfig config;
  config.keepalive_interval = keepalive_interval();

  auto fd = co_await connect_tcp(host, port);
  if (!fd) co_return std::unexpected(connect_failed(fd.error()));

  SshClient client = SshClient::start(*fd, config, SshClientHandler{host, port});
  auto kex = co_await client.key_exchange_done();
  if (!kex) co_return std::unexpected(connect_failed(kex.error()));

  // A missing password is reported only after key exchange has completed.
  if (!password) co_return std::unexpected(std::string("Password required"));

  auto accepted = co_await client.authenticate_password(std::move(username), *password);
  // Wiped as soon as it is sent; the Wiper then finds an empty string.
  wipe(*password);
  if (!accepted) co_return std::unexpected("Auth failed: " + accepted.error());
  // An error is a failed exchange, while false means the server rejected the credentials.
  if (!*accepted) co_return std::unexpected(std::string("Authentication failed: wrong username or password"));

  auto channel = co_await client.open_session_channel();
  if (!channel) co_return std::unexpected(channel.error());

  auto subsystem = co_await client.request_subsystem("sftp");
  if (!subsystem) {
    // The opened channel is closed before returning the failure, and the client is then destroyed.
    client.close_channel();
    co_return std::unexpected(subsystem.error());
  }

  auto sftp = co_await start_sftp_session(client.channel_io());
  if (!sftp) {
    client.close_channel();
    co_return std::unexpected(sftp.error());
  }
  co_return std::make_unique<SshSession>(std::move(client), std::move(*sftp));
}

}  // namespace velcor::ssh

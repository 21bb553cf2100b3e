/*
 * Reads the host name and finds the local IPv4 address the system would route toward a given
 * target.
 */
#include "platform/core/host.hpp"

#include "platform/core/unique_fd.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

namespace velcor::platform {
std::string host_name() {
  // The buffer is two bytes longer than HOST_NAME_MAX and gethostname may fill one less, so the
  // last byte stays zero; strnlen still bounds the length.
  std::vector<char> buffer(HOST_NAME_MAX + 2, '\0');
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
  return std::string(buffer.data(), ::strnlen(buffer.data(), buffer.size()));
}

sockaddr_in ADDRESS_PROBE_TARGET() {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &target.sin_addr);
  return target;
}

std::optional<std::string> local_ipv4_toward(const sockaddr_in& target) {
  UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // connect on a UDP socket only fixes the peer, which makes the system pick the route's local
  // address; no packet is sent.
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(sock.fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  if (!::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) return std::nullopt;
  return std::string(text);
}

}  // namespace velcor::platform

#pragma once
// Facts about this machine.

#include <netinet/in.h>

#include <optional>
#include <string>

namespace velcor::platform {

// The host name as the system reports it; empty when it cannot be read.
[[nodiscard]] std::string host_name();

// A public DNS resolver's IPv4 address, port 80: connecting a UDP socket to it
// makes the system pick the local address of the route toward the internet.
sockaddr_in ADDRESS_PROBE_TARGET();

// The local IPv4 address (dotted decimal) that a UDP socket connected to `target`
// uses; nothing is sent. nullopt when any step fails (no route, no network).
[[nodiscard]] std::optional<std::string> local_ipv4_toward(const sockaddr_in& target);

}  // namespace velcor::platform

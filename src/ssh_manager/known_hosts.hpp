#pragma once
// Trust on first use over the user's known-hosts file (OpenSSH format).

#include "ssh_manager/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velcor::ssh {

// Held while one verification reads the file and, for a new host, appends to it.
std::mutex& KNOWN_HOSTS_LOCK();

// "host" on port 22, "[host]:port" otherwise.
std::string known_hosts_entry_name(std::string_view host, std::uint16_t port);

// Why `host` cannot stand as one host name of a known-hosts line (white space,
// a comma or a control character would split or add lines), or nothing.
std::optional<std::string> unsafe_host_text(std::string_view host);

struct HostKeyLookup {
  enum class Outcome { known, changed, other_types_only, unknown_host } outcome;
  std::size_t line = 0;  // for `changed`: the first entry of the key's type
};

// Reads the entries of `file_text` for `entry_name` and compares them with `key`.
HostKeyLookup find_host_key(std::string_view file_text, std::string_view entry_name, const ServerKey& key);

// The line recorded for a first-seen host (with its line feed).
std::string known_hosts_line(std::string_view entry_name, const ServerKey& key);

// Strict standard Base64 with padding; nothing for anything else.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// The file work of one check, blocking: read `home`/.ssh/known_hosts, decide,
// append for a first-seen host. true accepts, false refuses, a text is an error.
std::expected<bool, std::string> verify_known_host(const std::string& home, std::string_view entry_name,
                                                   const ServerKey& key);

}  // namespace velcor::ssh

#pragma once
// The pieces of the remote-file commands that need no connection.

#include "lib/json.hpp"
#include "ssh_manager/sftp_client.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velcor::commands {

// The entries whose name ends in ".pdf" in any case, in their order; folders too.
[[nodiscard]] std::vector<ssh::RemoteFileEntry> pdf_entries_only(std::vector<ssh::RemoteFileEntry> entries);

// {"name": ..., "path": ..., "size": ...}
[[nodiscard]] Json remote_entry_to_json(const ssh::RemoteFileEntry& entry);
[[nodiscard]] Json remote_entries_to_json(const std::vector<ssh::RemoteFileEntry>& entries);
[[nodiscard]] Json remote_entries_to_json(std::vector<ssh::RemoteFileEntry>&& entries);

// Standard Base64 with "=" padding and no line breaks.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

// The folder of `old_path` (the text before its last "/", "" when that is the
// first byte, "." when there is none), "/", then `new_filename` unchanged.
[[nodiscard]] std::string renamed_remote_path(std::string_view old_path, std::string_view new_filename);

// Whether two remote paths name the same entry by their text: compared component
// by component (repeated and trailing "/" and inner "." do not count, letter case
// does), with a leading "./" counting as nothing, as on the server.
[[nodiscard]] bool same_remote_path(std::string_view a, std::string_view b);

}  // namespace velcor::commands

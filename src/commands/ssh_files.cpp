#include "commands/ssh_files.hpp"

#include "commands/commands.hpp"
#include "commands/ssh.hpp"
#include "lib/text.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/read_identity.hpp"

namespace velcor::commands {

std::vector<ssh::RemoteFileEntry> pdf_entries_only(std::vector<ssh::RemoteFileEntry> entries) {
  // No character outside ASCII lower-cases to ".pdf", so an ASCII test of the
  // last four bytes equals the Unicode one.
  // Kept in place: a listing of hundreds of thousands is not copied.
  std::erase_if(entries, [](const ssh::RemoteFileEntry& e) {
    return !(e.name.size() >= 4 && ascii_lower(std::string_view(e.name).substr(e.name.size() - 4)) == ".pdf");
  });
  return entries;
}

Json remote_entry_to_json(const ssh::RemoteFileEntry& entry) {
  return Json{{"name", entry.name}, {"path", entry.path}, {"size", entry.size}};
}

Json remote_entries_to_json(const std::vector<ssh::RemoteFileEntry>& entries) {
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(entries.size());
  for (const auto& e : entries) out.push_back(remote_entry_to_json(e));
  return out;
}

Json remote_entries_to_json(std::vector<ssh::RemoteFileEntry>&& entries) {
  // A listing of hundreds of thousands: its texts are moved, not copied.
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(entries.size());
  for (auto& e : entries) {
    out.push_back(Json{{"name", std::move(e.name)}, {"path", std::move(e.path)}, {"size", e.size}});
  }
  std::vector<ssh::RemoteFileEntry>().swap(entries);
  return out;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string renamed_remote_path(std::string_view old_path, std::string_view new_filename) {
  const auto slash = old_path.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view(".") : old_path.substr(0, slash);
  std::string out(parent);
  out += '/';
  out += new_filename;
  return out;
}

bool same_remote_path(std::string_view a, std::string_view b) {
  // A relative path and the same path after "./" name one entry of the user's
  // default folder.
  auto relative = [](std::string_view p) {
    while (p.starts_with("./")) {
      p.remove_prefix(2);
      while (p.starts_with('/')) p.remove_prefix(1);
    }
    return p;
  };
  return platform::posix_same_path(relative(a), relative(b));
}

Task ssh_list_files(std::string remote_path) {
  auto session = current_ssh_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto listed = co_await ssh::sftp_list_dir(*(*session)->sftp, std::move(remote_path));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  Json files = remote_entries_to_json(pdf_entries_only(std::move(*listed)));
  co_return Json{{"files", std::move(files)}, {"ok", true}};
}

Task ssh_read_file(std::string remote_path, std::optional<std::string> read_token, std::optional<SettleMode>,
                   std::optional<std::string>) {
  auto session = current_ssh_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto& identities = (*session)->read_identities;
  auto& tokens = (*session)->read_tokens;
  auto content = co_await ssh::sftp_read_file(*(*session)->sftp, remote_path,
                                              platform::process_memory_bounds().largest_remote_file);
  if (!content) {
    identities.forget(remote_path);
    // A failed read under a token matches nothing.
    if (read_token) tokens.remember(*read_token, {remote_path, std::nullopt});
    co_return std::unexpected(std::move(content.error()));
  }
  identities.remember(remote_path, content->identity);
  if (read_token) tokens.remember(*read_token, {remote_path, content->identity});
  co_return Json{{"buffer", encode_base64(content->content)}, {"ok", true}};
}

Task ssh_rename_file(std::string old_path, std::string new_filename, std::optional<std::string> read_token) {
  auto session = current_ssh_session();
  if (!session) co_return std::unexpected(std::move(session.error()));
  std::string new_path = renamed_remote_path(old_path, new_filename);
  // Nothing to move, so nothing to ask: a server refuses a rename onto an
  // existing name, this one included. A path naming no entry ("", "/") is the
  // server's to judge.
  if (!platform::file_name(old_path).empty() && same_remote_path(old_path, new_path)) {
    co_return Json{{"newPath", std::move(new_path)}, {"ok", true}};
  }
  // A path read over this connection is renamed only while it is what was read:
  // by the read the token names, or else by the path's latest read.
  auto& identities = (*session)->read_identities;
  auto& tokens = (*session)->read_tokens;
  std::optional<ssh::RemoteIdentity> as_read;
  if (read_token) {
    auto read = tokens.find(*read_token);
    if (!read || read->path != old_path || !read->identity) {
      co_return std::unexpected(std::string(platform::kChangedSinceRead));
    }
    as_read = std::move(read->identity);
  } else {
    as_read = identities.find(old_path);
  }
  auto renamed = co_await ssh::sftp_rename(*(*session)->sftp, old_path, new_path, std::move(as_read));
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  identities.forget(old_path);
  identities.forget(new_path);
  if (read_token) tokens.forget(*read_token);
  co_return Json{{"newPath", std::move(new_path)}, {"ok", true}};
}

}  // namespace velcor::commands

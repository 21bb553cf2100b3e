#include "commands/ssh_files.hpp"

#include "commands/commands.hpp"
#include "commands/ssh.hpp"
#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/paths.hpp"
#include "platform/core/read_identity.hpp"
#include "platform/core/settle.hpp"
#include "ssh_manager/session.hpp"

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

namespace {

using RemoteTokenRead = platform::TokenRead<ssh::RemoteIdentity>;
using RemoteReadResult = std::expected<ssh::RemoteRead, std::string>;

// What the read leaves behind for a later rename over this connection, and its answer.
CommandResult remote_answer(ssh::SshSession& session, const std::string& path, const std::optional<std::string>& token,
                            const std::optional<std::string>& same_as, RemoteReadResult read, bool settled) {
  auto& identities = session.read_identities;
  auto& tokens = session.read_tokens;
  if (!read) {
    identities.forget(path);
    // A failed read under a token matches nothing.
    if (token) tokens.remember(*token, {path, std::nullopt});
    return std::unexpected(std::move(read.error()));
  }
  // Looked up before this read's own token is kept, were they the same.
  bool same = false;
  if (same_as && read->identity.content_sha256) {
    auto earlier = tokens.find(*same_as);
    same = earlier && earlier->identity && earlier->identity->content_sha256 == read->identity.content_sha256;
  }
  identities.remember(path, read->identity);
  if (token) tokens.remember(*token, {path, read->identity, settled});
  if (same) return Json{{"ok", true}, {"same", true}};
  return Json{{"buffer", encode_base64(read->content)}, {"ok", true}};
}

bool same_remote_look(const ssh::RemoteLook& a, const ssh::RemoteLook& b) {
  return !ssh::remote_state_differs(a.identity, b.identity) && a.identity.size == b.identity.size &&
         a.sample == b.sample;
}

// Failures that no wait can mend.
bool fatal_look_failure(std::string_view text) {
  return text.starts_with("too large to open") || text.starts_with("Only regular files can be read");
}

}  // namespace

Task ssh_read_file(std::string remote_path, std::optional<std::string> read_token, std::optional<SettleMode> settle,
                   std::optional<std::string> same_as) {
  auto current = current_ssh_session();
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Held for the whole wait: a disconnect meanwhile fails the next request.
  std::shared_ptr<ssh::SshSession> session = std::move(*current);
  const std::uint64_t largest = platform::process_memory_bounds().largest_remote_file;
  if (!settle) {
    auto content = co_await ssh::sftp_read_file(*session->sftp, remote_path, largest);
    co_return remote_answer(*session, remote_path, read_token, same_as, std::move(content), false);
  }

  using Clock = platform::SettleClock;
  platform::SettleRule rule(*settle, Clock::now());
  if (auto wait = rule.first_wait(); wait.count() > 0) co_await sleep_for(wait);
  std::optional<ssh::RemoteLook> previous;
  for (;;) {
    platform::LookOutcome outcome;
    outcome.sent = Clock::now();
    auto look = co_await ssh::sftp_look_at_file(*session->sftp, remote_path, largest);
    outcome.answered = Clock::now();
    if (!look) {
      outcome.failure = look.error();
      outcome.fatal = fatal_look_failure(look.error());
    } else {
      outcome.empty = look->sample.size == 0;
      outcome.agrees = previous && same_remote_look(*previous, *look);
      outcome.whole = platform::looks_whole(look->sample);
      // No lease over SFTP: a writer shows only by its changes.
    }
    auto decision = rule.after_look(outcome);
    if (look) previous = std::move(*look);
    else previous.reset();
    if (decision.kind == platform::SettleDecision::Kind::take) {
      auto read = co_await ssh::sftp_read_file(*session->sftp, remote_path, largest);
      if (!read) co_return remote_answer(*session, remote_path, read_token, same_as, std::move(read), false);
      // Changed since the look, or while read: not the bytes that were judged.
      const bool as_seen = read->identity.settled &&
                           !ssh::remote_state_differs(read->identity, previous->identity) &&
                           platform::sample_matches(previous->sample, read->content);
      if (as_seen) co_return remote_answer(*session, remote_path, read_token, same_as, std::move(read), true);
      decision = rule.after_change(Clock::now());
      previous.reset();
    }
    if (decision.kind == platform::SettleDecision::Kind::fail) {
      co_return remote_answer(*session, remote_path, read_token, same_as, std::unexpected(std::move(decision.failure)),
                              false);
    }
    if (decision.kind == platform::SettleDecision::Kind::wait) co_await sleep_for(decision.wait);
  }
}

namespace {

// The one verdict on the bytes read again before a rename under a token:
// those of the token's read (the attributes never vouch over SFTP), and, when
// the settle rule did not take them then, looking whole now. No lease can
// tell a remote writer.
std::expected<void, std::string> as_token_read(const RemoteTokenRead& read, const ssh::RemoteRead& again) {
  platform::RenameFacts facts;
  facts.settled = read.settled;
  facts.size_differs = read.identity->size && again.identity.size && *read.identity->size != *again.identity.size;
  facts.same_content = read.identity->content_sha256 && again.identity.settled &&
                       again.identity.content_sha256 == read.identity->content_sha256;
  if (platform::rename_needs_look(facts)) facts.whole = platform::looks_whole(again.content);
  if (auto verdict = platform::rename_verdict(facts); verdict != platform::RenameVerdict::rename) {
    return std::unexpected(std::string(platform::rename_refusal(verdict)));
  }
  return {};
}

}  // namespace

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
  auto& identities = (*session)->read_identities;
  auto& tokens = (*session)->read_tokens;
  std::expected<void, std::string> renamed;
  if (read_token) {
    // By the read the token names; version 3 attributes never fully vouch for
    // a file, so its bytes are compared, always.
    auto read = tokens.find(*read_token);
    if (!read || read->path != old_path || !read->identity) {
      co_return std::unexpected(std::string(platform::kChangedSinceRead));
    }
    // No more than the card's file is read: another size refuses at once.
    const std::optional<std::uint64_t> size = read->identity->size;
    const ssh::RemoteContentCheck check = [read = std::move(*read)](const ssh::RemoteRead& again) {
      return as_token_read(read, again);
    };
    renamed = co_await ssh::sftp_rename_after_read(*(*session)->sftp, old_path, new_path, check, size);
  } else {
    // A path read over this connection is renamed only while it is what was
    // read by its latest read.
    renamed = co_await ssh::sftp_rename(*(*session)->sftp, old_path, new_path, identities.find(old_path));
  }
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  identities.forget(old_path);
  identities.forget(new_path);
  if (read_token) tokens.forget(*read_token);
  co_return Json{{"newPath", std::move(new_path)}, {"ok", true}};
}

}  // namespace velcor::commands

#include "ssh_manager/sftp_client.hpp"

#include "platform/core/digest.hpp"
#include "platform/core/files.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/read_identity.hpp"
#include "ssh_manager/sftp_session.hpp"

#include <algorithm>
#include <deque>
#include <limits>

// The operations: each a request sequence on the session's strand, under its lock.
namespace velcor::ssh {

using namespace sftp;

namespace {

constexpr std::string_view kDirHandleLimit = "Limit exceeded: Handle limit reached";
constexpr std::string_view kFileHandleLimit = "Limit exceeded: handle limit reached";
const std::string kListingTooLong = "Limit exceeded: folder listing holds more than " +
                                    std::to_string(kSftpMaxListingBytes >> 20) + " MiB of names and attributes";
constexpr std::string_view kNotRegularFile = platform::kNotRegularFile;
constexpr std::string_view kFolderNotReadable = "Only regular files can be read: the path names a folder";

using ListResult = std::expected<std::vector<RemoteFileEntry>, std::string>;

asio::awaitable<ListResult> list_dir_on_strand(std::shared_ptr<SftpClient> c, std::string path) {
  if (handle_limit_reached(*c)) co_return fail(kDirHandleLimit);
  auto opened = co_await exchange(c, PacketWriter(kOpenDir).str(path).finish());
  auto handle = handle_of(opened);
  if (!handle) co_return Failure(handle.error());
  ++c->open_handles;

  // Each NAME reply goes in front of the ones before it.
  std::deque<std::vector<SftpDirEntry>> replies;
  std::optional<std::string> failure;
  // Names, attributes and the replies themselves: a server that never ends the
  // folder is cut off, also one that answers with empty replies.
  std::uint64_t gathered = 0;
  for (;;) {
    auto reply = co_await exchange(c, PacketWriter(kReadDir).str(*handle).finish());
    if (!reply) {
      failure = reply.error();
      break;
    }
    if (reply->type == kName) {
      auto names = name_entries(*reply);
      if (!names) {
        failure = names.error();
        break;
      }
      gathered += kSftpListingReplyCost + names->gathered_bytes;
      if (gathered > kSftpMaxListingBytes) {
        failure = kListingTooLong;
        break;
      }
      replies.push_front(std::move(names->entries));
      continue;
    }
    if (reply->type == kStatus) {
      auto code = status_code(*reply);
      if (code && *code == kFxEof) break;
      failure = status_failure(*reply);
      break;
    }
    failure = std::string(kUnexpectedPacket);
    break;
  }

  if (failure && c->behind_silence()) {
    // Its reply may come long after: the server still frees the handle once it goes on.
    (void)send_only(*c, PacketWriter(kClose).str(*handle).finish());
    handle_closed(*c);
    co_return Failure(std::move(*failure));
  }
  auto closed = co_await exchange(c, PacketWriter(kClose).str(*handle).finish());
  auto close_ok = status_ok(closed);
  if (close_ok) handle_closed(*c);
  if (failure) co_return Failure(std::move(*failure));
  if (!close_ok) co_return Failure(close_ok.error());

  std::size_t count = 0;
  for (const auto& entries : replies) count += entries.size();
  std::vector<RemoteFileEntry> out;
  out.reserve(count);
  for (const auto& entries : replies) {
    for (const auto& e : entries) {
      if (e.name == "." || e.name == "..") continue;
      out.push_back(remote_entry_from_dir_entry(path, e));
    }
  }
  co_return out;
}

using ReadResult = std::expected<RemoteRead, std::string>;

// Only a regular file has an end to read to, and only opening one never blocks
// the server (a FIFO would hold its SFTP process until a writer comes). A type
// the server did not send cannot be judged, and passes: also bare permission
// bits, which some servers send without the type bits.
std::expected<Attrs, std::string> regular_file_attrs(const Outcome& reply) {
  auto read = attrs_reply(reply);
  if (!read) return read;
  const Attrs& attrs = *read;
  if (attrs.permissions) {
    const std::uint32_t type = *attrs.permissions & kFileTypeMask;
    if (type == kDirectory) return fail(kFolderNotReadable);
    if (type != 0 && type != kRegularFile) return fail(kNotRegularFile);
  }
  return attrs;
}

// Opens a regular file within `largest` for reading (links followed, as the
// open follows them): its handle, counted among the open ones.
asio::awaitable<std::expected<std::string, std::string>> open_for_reading(std::shared_ptr<SftpClient> c,
                                                                         std::string path, std::uint64_t largest) {
  if (handle_limit_reached(*c)) co_return fail(kFileHandleLimit);
  auto stated = regular_file_attrs(co_await exchange(c, PacketWriter(kStat).str(path).finish()));
  if (!stated) co_return Failure(stated.error());
  if (stated->size && *stated->size > largest) co_return Failure(platform::too_large_text(*stated->size));
  auto opened = co_await exchange(c, PacketWriter(kOpen).str(path).u32(kOpenRead).u32(0).finish());
  auto handle = handle_of(opened);
  if (!handle) co_return Failure(handle.error());
  ++c->open_handles;
  co_return std::move(*handle);
}

asio::awaitable<ReadResult> read_file_on_strand(std::shared_ptr<SftpClient> c, std::string path,
                                                 std::uint64_t largest) {
  auto handle = co_await open_for_reading(c, path, largest);
  if (!handle) co_return Failure(handle.error());

  // What was opened, not what the path named a moment before.
  std::optional<std::string> failure;
  std::optional<std::uint64_t> size;
  RemoteIdentity identity;
  auto held = regular_file_attrs(co_await exchange(c, PacketWriter(kFstat).str(*handle).finish()));
  if (held) {
    size = held->size;
    identity = identity_of(*held);
    if (size && *size > largest) failure = platform::too_large_text(*size);
  } else {
    failure = held.error();
  }

  const std::uint64_t max_read = c->max_read();
  // The free room of the buffer sets each request's length: it starts at 32 bytes
  // and doubles, which the server sees as the request lengths.
  Bytes content;
  std::size_t capacity = 0;
  // A file that grows while it is read ends at its size at the open; the read
  // at that size normally answers end of file.
  while (!failure && (!size || content.size() <= *size)) {
    if (capacity - content.size() < 32) {
      capacity = std::max(2 * capacity, content.size() + 32);
      content.reserve(capacity);
    }
    const auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity - content.size(), max_read));
    auto reply = co_await exchange(
        c, PacketWriter(kRead).str(*handle).u64(content.size()).u32(want).finish());
    if (!reply) {
      failure = reply.error();
      break;
    }
    if (reply->type == kData) {
      PacketReader r(reply->body);
      auto data = r.bytes();
      if (r.bad()) {
        failure = std::string(kMalformedPacket);
        break;
      }
      if (data.empty()) break;
      // More than asked is cut off; the next request asks from the new offset.
      std::size_t take = std::min<std::size_t>(data.size(), want);
      // Bytes past the size at the open came after it: the file grew, and its
      // content as opened is complete.
      const bool grew = size && take > *size - content.size();
      if (grew) take = static_cast<std::size_t>(*size - content.size());
      content.insert(content.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
      if (grew) break;
      // A server that told no size: the bytes themselves are counted.
      if (content.size() > largest) {
        failure = platform::too_large_text(content.size());
        break;
      }
      continue;
    }
    if (reply->type == kStatus) {
      auto code = status_code(*reply);
      if (code && *code == kFxEof) break;
      failure = status_failure(*reply);
      break;
    }
    failure = std::string(kUnexpectedPacket);
    break;
  }

  if (!failure) {
    // The open file once more: a file still being written has changed since the open.
    auto after = co_await exchange(c, PacketWriter(kFstat).str(*handle).finish());
    std::optional<Attrs> now;
    if (after && after->type == kAttrs) {
      PacketReader r(after->body);
      Attrs attrs = read_attrs(r);
      if (!r.bad()) now = attrs;
    }
    const bool short_read = size && content.size() < *size;
    // A field left out here cannot tell; the rename then compares the bytes.
    if (!now || short_read || remote_state_differs(identity, identity_of(*now))) identity.settled = false;
  }

  // Queued before the lock goes, so it reaches the server ahead of the next command.
  (void)send_only(*c, PacketWriter(kClose).str(*handle).finish());
  handle_closed(*c);
  if (failure) co_return Failure(std::move(*failure));
  co_return RemoteRead{std::move(content), identity};
}

using LookResult = std::expected<RemoteLook, std::string>;

// `length` bytes from `offset` of an open file, fewer at its end.
asio::awaitable<std::expected<Bytes, std::string>> read_range_on_strand(std::shared_ptr<SftpClient> c,
                                                                        const std::string& handle,
                                                                        platform::ByteRange range) {
  Bytes out;
  while (out.size() < range.length) {
    const auto want =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(range.length - out.size(), c->max_read()));
    auto reply = co_await exchange(c, PacketWriter(kRead).str(handle).u64(range.offset + out.size()).u32(want).finish());
    if (!reply) co_return Failure(reply.error());
    if (reply->type == kStatus) {
      auto code = status_code(*reply);
      if (code && *code == kFxEof) break;
      co_return Failure(status_failure(*reply));
    }
    if (reply->type != kData) co_return fail(kUnexpectedPacket);
    PacketReader r(reply->body);
    auto data = r.bytes();
    if (r.bad()) co_return fail(kMalformedPacket);
    if (data.empty()) break;
    const std::size_t take = std::min<std::size_t>(data.size(), want);
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
  }
  co_return out;
}

asio::awaitable<LookResult> look_on_strand(std::shared_ptr<SftpClient> c, std::string path, std::uint64_t largest) {
  auto handle = co_await open_for_reading(c, path, largest);
  if (!handle) co_return Failure(handle.error());

  std::optional<std::string> failure;
  RemoteLook look;
  auto held = regular_file_attrs(co_await exchange(c, PacketWriter(kFstat).str(*handle).finish()));
  if (!held) {
    failure = held.error();
  } else if (held->size && *held->size > largest) {
    failure = platform::too_large_text(*held->size);
  } else {
    look.identity = identity_of(*held);
    look.sample.size = held->size.value_or(0);
    // The head and tail first: they tell where the trailer's offset points.
    auto ranges = platform::look_ranges(look.sample.size);
    const std::size_t ends = ranges.size();
    for (std::size_t i = 0; i < ranges.size() && !failure; ++i) {
      auto bytes = co_await read_range_on_strand(c, *handle, ranges[i]);
      if (!bytes) {
        failure = std::move(bytes.error());
        break;
      }
      look.sample.pieces.push_back({ranges[i].offset, std::move(*bytes)});
      if (i + 1 == ends) {
        if (auto at = platform::offset_range(look.sample)) ranges.push_back(*at);
      }
    }
  }
  (void)send_only(*c, PacketWriter(kClose).str(*handle).finish());
  handle_closed(*c);
  if (failure) co_return Failure(std::move(*failure));
  co_return look;
}


using RenameResult = std::expected<void, std::string>;

asio::awaitable<Outcome> rename_request(std::shared_ptr<SftpClient> c, const std::string& from, const std::string& to) {
  co_return co_await exchange(c, PacketWriter(kRename).str(from).str(to).finish());
}

asio::awaitable<RenameResult> rename_on_strand(std::shared_ptr<SftpClient> c, std::string old_path,
                                              std::string new_path) {
  co_return status_ok(co_await rename_request(c, old_path, new_path));
}

// The private name beside `path` that a checked rename moves its file to.
std::string aside_path_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return platform::set_aside_file_name(path);
  return path.substr(0, slash + 1) + platform::set_aside_file_name(std::string_view(path).substr(slash + 1));
}

// Names a server did not answer for before: given back now. One it still
// does not answer for waits for the next time; any answer settles it.
asio::awaitable<void> give_back_set_aside(std::shared_ptr<SftpClient> c) {
  while (!c->set_aside.empty()) {
    const auto [aside, original] = c->set_aside.front();
    auto reply = co_await rename_request(c, aside, original);
    if (!reply) co_return;
    c->set_aside.erase(c->set_aside.begin());
  }
}

// How a checked rename judges the file it set aside.
struct AsideJudge {
  // The size of the read compared with: a STAT showing another refuses at once.
  std::optional<std::uint64_t> size;
  // A verdict from the attributes alone (the STAT before the file is moved,
  // then again once set aside), or nothing when only its bytes can tell.
  std::function<std::optional<RenameResult>(const RemoteIdentity&)> by_attributes;
  // The verdict on the bytes read again; null: the bytes cannot tell either.
  std::function<RenameResult(const RemoteRead&)> by_content;
};

asio::awaitable<RenameResult> checked_rename_on_strand(std::shared_ptr<SftpClient> c, std::string old_path,
                                                      std::string new_path, AsideJudge judge) {
  co_await give_back_set_aside(c);
  auto attributes_say = [&](const Attrs& attrs) -> std::optional<RenameResult> {
    const RemoteIdentity stated = identity_of(attrs);
    if (judge.size && stated.size && *stated.size != *judge.size) return fail(platform::kChangedSinceRead);
    return judge.by_attributes ? judge.by_attributes(stated) : std::nullopt;
  };
  // Only a regular file is read or judged; what the attributes tell refuses before anything moves.
  auto before = regular_file_attrs(co_await exchange(c, PacketWriter(kStat).str(old_path).finish()));
  if (!before) co_return Failure(before.error());
  if (auto said = attributes_say(*before); said ? !*said : !judge.by_content) {
    co_return said ? *said : fail(platform::kChangedSinceRead);
  }

  const std::string aside = aside_path_of(old_path);
  auto moved = co_await rename_request(c, old_path, aside);
  // Unanswered: the server may still move it, so its name is given back later.
  if (!moved) c->set_aside.emplace_back(aside, old_path);
  if (auto ok = status_ok(moved); !ok) co_return Failure(ok.error());

  auto give_back = [&](std::string why) -> asio::awaitable<RenameResult> {
    auto back = co_await rename_request(c, aside, old_path);
    if (!back) {
      c->set_aside.emplace_back(aside, old_path);
    } else if (!status_ok(back)) {
      why += " (the file is kept as " + aside + ")";
    }
    co_return Failure(std::move(why));
  };

  auto held = regular_file_attrs(co_await exchange(c, PacketWriter(kStat).str(aside).finish()));
  if (!held) co_return co_await give_back(held.error());
  std::optional<RenameResult> verdict = attributes_say(*held);
  if (!verdict) {
    if (!judge.by_content) {
      verdict = fail(platform::kChangedSinceRead);
    } else {
      // No more than the read's size: a file grown since is changed, not too large.
      const std::uint64_t largest = judge.size.value_or(std::numeric_limits<std::uint64_t>::max());
      auto again = co_await read_file_on_strand(c, aside, largest);
      if (!again) {
        if (judge.size && again.error().starts_with("too large to open")) verdict = fail(platform::kChangedSinceRead);
        else co_return co_await give_back(std::move(again.error()));
      } else {
        again->identity.content_sha256 = platform::sha256(again->content);
        verdict = judge.by_content(*again);
      }
    }
  }
  if (!*verdict) co_return co_await give_back(std::move(verdict->error()));
  auto renamed = co_await rename_request(c, aside, new_path);
  if (auto ok = status_ok(renamed); !ok) {
    // Unanswered: perhaps renamed after all; giving the old name back then finds nothing to move.
    co_return co_await give_back(std::move(ok.error()));
  }
  co_return RenameResult{};
}

}  // namespace

asio::awaitable<ListResult> sftp_list_dir(SftpSession& sftp, std::string path) {
  co_await take_lock(sftp);
  LockGuard guard(sftp.lock);
  // A listing shows the files a rename moved aside back under their names.
  co_await asio::co_spawn(sftp.client->strand, give_back_set_aside(sftp.client), asio::use_awaitable);
  co_return co_await asio::co_spawn(sftp.client->strand, list_dir_on_strand(sftp.client, std::move(path)),
                                    asio::use_awaitable);
}

asio::awaitable<ReadResult> sftp_read_file(SftpSession& sftp, std::string path, std::uint64_t largest) {
  ReadResult read;
  {
    co_await take_lock(sftp);
    LockGuard guard(sftp.lock);
    read = co_await asio::co_spawn(sftp.client->strand, read_file_on_strand(sftp.client, std::move(path), largest),
                                   asio::use_awaitable);
  }
  // Off the strand and the lock: the session goes on meanwhile.
  if (read) read->identity.content_sha256 = platform::sha256(read->content);
  co_return read;
}

asio::awaitable<LookResult> sftp_look_at_file(SftpSession& sftp, std::string path, std::uint64_t largest) {
  co_await take_lock(sftp);
  LockGuard guard(sftp.lock);
  co_return co_await asio::co_spawn(sftp.client->strand, look_on_strand(sftp.client, std::move(path), largest),
                                    asio::use_awaitable);
}

asio::awaitable<RenameResult> sftp_rename_after_read(SftpSession& sftp, std::string old_path, std::string new_path,
                                                    const RemoteContentCheck& check,
                                                    std::optional<std::uint64_t> size) {
  co_await take_lock(sftp);
  LockGuard guard(sftp.lock);
  AsideJudge judge;
  judge.size = size;
  judge.by_content = check;
  co_return co_await asio::co_spawn(
      sftp.client->strand,
      checked_rename_on_strand(sftp.client, std::move(old_path), std::move(new_path), std::move(judge)),
      asio::use_awaitable);
}

asio::awaitable<RenameResult> sftp_rename(SftpSession& sftp, std::string old_path, std::string new_path,
                                         std::optional<RemoteIdentity> as_read) {
  co_await take_lock(sftp);
  LockGuard guard(sftp.lock);
  // All under the session's lock, so no request of ours comes between the check and the rename.
  const auto& strand = sftp.client->strand;
  if (!as_read) {
    co_return co_await asio::co_spawn(
        strand, rename_on_strand(sftp.client, std::move(old_path), std::move(new_path)), asio::use_awaitable);
  }
  AsideJudge judge;
  judge.by_attributes = [was = *as_read](const RemoteIdentity& now) -> std::optional<RenameResult> {
    if (same_remote_state(was, now)) return RenameResult{};
    if (remote_state_differs(was, now)) return fail(platform::kChangedSinceRead);
    return std::nullopt;
  };
  if (as_read->content_sha256) {
    // The attributes cannot vouch for the file: its bytes must.
    judge.by_content = [digest = *as_read->content_sha256](const RemoteRead& again) -> RenameResult {
      if (!again.identity.settled || again.identity.content_sha256 != digest) return fail(platform::kChangedSinceRead);
      return {};
    };
  }
  co_return co_await asio::co_spawn(
      strand, checked_rename_on_strand(sftp.client, std::move(old_path), std::move(new_path), std::move(judge)),
      asio::use_awaitable);
}

}  // namespace velcor::ssh

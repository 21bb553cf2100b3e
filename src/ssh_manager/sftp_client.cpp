#include "ssh_manager/sftp_client.hpp"

#include "lib/json.hpp"
#include "lib/text.hpp"
#include "platform/core/digest.hpp"
#include "platform/core/files.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/read_identity.hpp"

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <span>

namespace velcor::ssh {

namespace {

// Packet types of protocol version 3 (and the vendor extended request/reply).
enum : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kFstat = 8,
  kOpenDir = 11,
  kReadDir = 12,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

constexpr std::uint32_t kFxOk = 0;
constexpr std::uint32_t kFxEof = 1;
constexpr std::uint32_t kOpenRead = 0x1;
constexpr std::uint32_t kAttrSize = 0x1;
constexpr std::uint32_t kAttrUidGid = 0x2;
constexpr std::uint32_t kAttrPermissions = 0x4;
constexpr std::uint32_t kAttrTimes = 0x8;
constexpr std::uint32_t kAttrExtended = 0x80000000u;
constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kRegularFile = 0100000;
constexpr std::uint32_t kDirectory = 0040000;

constexpr std::string_view kUnexpectedPacket = "Unexpected packet";
constexpr std::string_view kMalformedPacket = "Malformed packet";
constexpr std::string_view kSessionClosed = "session closed";
constexpr std::string_view kSenderDropped = "sender dropped";
constexpr std::string_view kTimeout = "Timeout";
constexpr std::string_view kNotAnswering = kSftpNotAnswering;
constexpr std::string_view kPacketTooLong = "Limit exceeded: packet exceeds server limit";
constexpr std::string_view kDirHandleLimit = "Limit exceeded: Handle limit reached";
constexpr std::string_view kFileHandleLimit = "Limit exceeded: handle limit reached";
constexpr std::string_view kReplyTooLong = "Limit exceeded: reply exceeds packet limit";
const std::string kListingTooLong = "Limit exceeded: folder listing holds more than " +
                                    std::to_string(kSftpMaxListingBytes >> 20) + " MiB of names and attributes";
constexpr std::string_view kNotRegularFile = platform::kNotRegularFile;
constexpr std::string_view kFolderNotReadable = "Only regular files can be read: the path names a folder";

constexpr std::string_view kLimitsExtension = "limits@openssh.com";

using Bytes = std::vector<std::uint8_t>;
using Failure = std::unexpected<std::string>;

Failure fail(std::string_view text) { return Failure(std::string(text)); }

// ---- wire encoding -------------------------------------------------------------

// A request: the length is patched in by `finish`; the id sits at offset 5.
class PacketWriter {
 public:
  explicit PacketWriter(std::uint8_t type, bool with_id = true) {
    bytes_.assign(4, 0);
    bytes_.push_back(type);
    if (with_id) u32(0);
  }
  PacketWriter& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  PacketWriter& u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  PacketWriter& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes finish() {
    const auto n = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return std::move(bytes_);
  }

 private:
  Bytes bytes_;
};

void patch_id(Bytes& packet, std::uint32_t id) {
  for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
}

// Reads fields off a reply body; a read past the end sets `bad` and yields zeros.
class PacketReader {
 public:
  explicit PacketReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool bad() const { return bad_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::size_t position() const { return pos_; }

  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t u64() { return be(8); }
  std::string str() {
    std::span<const std::uint8_t> raw = bytes();
    return std::string(raw.begin(), raw.end());
  }
  std::span<const std::uint8_t> bytes() {
    const std::uint32_t n = u32();
    if (bad_ || data_.size() - pos_ < n) {
      bad_ = true;
      return {};
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::uint64_t be(std::size_t n) {
    if (bad_ || data_.size() - pos_ < n) {
      bad_ = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

// A reply: its type and the bytes after the request id (after the type for VERSION).
struct Packet {
  std::uint8_t type = 0;
  Bytes body;
};

// The attributes this client looks at; a server may leave any of them out.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;  // with the file type bits
  std::optional<std::uint32_t> mtime;
};

// The access time is left out: the read itself may change it.
RemoteIdentity identity_of(const Attrs& attrs) {
  RemoteIdentity id;
  id.size = attrs.size;
  id.mtime = attrs.mtime;
  id.permissions = attrs.permissions;
  id.uid = attrs.uid;
  id.gid = attrs.gid;
  return id;
}

// Reads an ATTRS block.
Attrs read_attrs(PacketReader& r) {
  Attrs attrs;
  const std::uint32_t flags = r.u32();
  if (flags & kAttrSize) attrs.size = r.u64();
  if (flags & kAttrUidGid) {
    attrs.uid = r.u32();
    attrs.gid = r.u32();
  }
  if (flags & kAttrPermissions) attrs.permissions = r.u32();
  if (flags & kAttrTimes) {
    r.u32();  // access time
    attrs.mtime = r.u32();
  }
  if (flags & kAttrExtended) {
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && !r.bad(); ++i) {
      r.bytes();
      r.bytes();
    }
  }
  return attrs;
}

// The failure text of a status reply, or "Malformed packet".
std::string status_failure(const Packet& p) {
  PacketReader r(p.body);
  const std::uint32_t code = r.u32();
  if (r.bad()) return std::string(kMalformedPacket);
  // A version 3 server may leave out the message and the language tag.
  std::string message = r.at_end() ? std::string() : r.str();
  if (r.bad()) return std::string(kMalformedPacket);
  return sftp_status_text(code, to_valid_utf8(message));
}

std::optional<std::uint32_t> status_code(const Packet& p) {
  if (p.type != kStatus) return std::nullopt;
  PacketReader r(p.body);
  const std::uint32_t code = r.u32();
  if (r.bad()) return std::nullopt;
  return code;
}

// ---- the client ------------------------------------------------------------------

using Strand = asio::strand<asio::any_io_executor>;
using Outcome = std::expected<Packet, std::string>;

// The reply slot of one request; the timer doubles as its wake-up.
struct Waiter {
  explicit Waiter(const Strand& strand) : timer(strand) {}
  asio::steady_timer timer;
  std::optional<Outcome> outcome;

  void complete(Outcome o) {
    if (outcome) return;
    outcome = std::move(o);
    timer.cancel();
  }
};

struct Outgoing {
  Bytes bytes;
  std::shared_ptr<Waiter> waiter;  // null for a request whose reply nobody awaits
};

}  // namespace

// Everything here is touched only on `strand`.
struct SftpClient {
  SftpClient(Strand s, ChannelIo channel, SftpOptions opts)
      : strand(std::move(s)), io(std::move(channel)), options(opts), writer_wake(strand) {}

  Strand strand;
  ChannelIo io;
  SftpOptions options;

  std::uint32_t next_id = 1;
  std::uint32_t max_packet_length = kSftpMaxPacketLength;
  std::optional<std::uint64_t> max_read_length;
  std::optional<std::uint64_t> max_open_handles;
  std::uint64_t open_handles = 0;
  bool ext_hardlink = false;
  bool ext_fsync = false;
  bool ext_statvfs = false;

  bool stopped = false;    // no request goes out any more
  bool finishing = false;  // released: drain the queue, then end the channel
  bool started = false;    // the handshake is done
  // A request of the started session met its time-out: the server is taken for
  // silent, and nothing more waits for it. Read off the strand too.
  std::atomic<bool> not_answering{false};
  std::map<std::uint32_t, std::shared_ptr<Waiter>> pending;
  std::shared_ptr<Waiter> version_waiter;
  std::deque<Outgoing> queue;
  asio::steady_timer writer_wake;

  void wake_writer() { writer_wake.cancel(); }

  // The channel is gone, or no longer followed: every reply still awaited
  // fails with `why`, and no request goes out any more.
  void stop(std::string_view why = kSenderDropped) {
    stopped = true;
    for (auto& [id, waiter] : pending) waiter->complete(fail(why));
    pending.clear();
    if (version_waiter) version_waiter->complete(fail(why));
    version_waiter.reset();
    wake_writer();
  }

  // The longest read request this session sends.
  std::uint64_t max_read() const {
    return max_read_length ? std::min<std::uint64_t>(*max_read_length, std::numeric_limits<std::uint32_t>::max())
                           : std::uint64_t{max_packet_length} - 9;
  }

  // The longest reply frame taken: our own packet limit, or a full answer to the
  // longest read when the server announced longer reads.
  std::uint64_t reply_limit() const { return std::max<std::uint64_t>(kSftpMaxPacketLength, max_read() + 9); }

  void deliver(std::span<const std::uint8_t> frame) {
    if (frame.empty()) return;
    const std::uint8_t type = frame[0];
    if (version_waiter) {
      // Whatever comes first answers the init request.
      auto waiter = std::move(version_waiter);
      version_waiter.reset();
      waiter->complete(Packet{type, Bytes(frame.begin() + 1, frame.end())});
      return;
    }
    if (frame.size() < 5) return;
    const std::uint32_t id = (std::uint32_t{frame[1]} << 24) | (std::uint32_t{frame[2]} << 16) |
                             (std::uint32_t{frame[3]} << 8) | std::uint32_t{frame[4]};
    auto it = pending.find(id);
    // Replies to closes nobody awaits, or to requests that timed out, end here.
    if (it == pending.end()) return;
    auto waiter = std::move(it->second);
    pending.erase(it);
    waiter->complete(Packet{type, Bytes(frame.begin() + 5, frame.end())});
  }

  // One unanswered request stands for all: whatever waits behind it on this
  // session would meet its own time-out in turn, so all fail now, with one text.
  void give_up() {
    not_answering = true;
    stop(kNotAnswering);
  }

  // Checks a request and gives it the next id; the caller queues it.
  std::expected<std::uint32_t, std::string> admit(Bytes& packet) {
    if (not_answering) return fail(kNotAnswering);
    if (stopped || finishing) return fail(kSessionClosed);
    if (packet.size() - 4 > max_packet_length) return fail(kPacketTooLong);
    const std::uint32_t id = next_id++;
    patch_id(packet, id);
    return id;
  }

  void enqueue(Bytes packet, std::shared_ptr<Waiter> waiter) {
    queue.push_back(Outgoing{std::move(packet), std::move(waiter)});
    wake_writer();
  }
};

namespace {

asio::awaitable<Outcome> await_reply(std::shared_ptr<SftpClient> c, std::shared_ptr<Waiter> waiter) {
  if (!waiter->outcome) {
    waiter->timer.expires_after(c->options.request_timeout);
    asio::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (waiter->outcome) co_return std::move(*waiter->outcome);
  // A session that never started is dropped by its caller.
  if (!c->started) co_return fail(kTimeout);
  c->give_up();
  co_return fail(kNotAnswering);
}

// One request and its reply, within the time-out. Runs on the client's strand.
asio::awaitable<Outcome> exchange(std::shared_ptr<SftpClient> c, Bytes packet) {
  auto id = c->admit(packet);
  if (!id) co_return Failure(id.error());
  auto waiter = std::make_shared<Waiter>(c->strand);
  c->pending.emplace(*id, waiter);
  c->enqueue(std::move(packet), waiter);
  auto outcome = co_await await_reply(c, waiter);
  c->pending.erase(*id);
  co_return outcome;
}

// A request whose reply is not awaited (the close after a file read).
std::expected<void, std::string> send_only(SftpClient& c, Bytes packet) {
  auto id = c.admit(packet);
  if (!id) return Failure(id.error());
  c.enqueue(std::move(packet), nullptr);
  return {};
}

asio::awaitable<void> reader_task(std::shared_ptr<SftpClient> c) {
  Bytes buffer;
  bool overlong = false;
  try {
    for (;;) {
      Bytes chunk = co_await c->io.read();
      if (chunk.empty()) break;
      buffer.insert(buffer.end(), chunk.begin(), chunk.end());
      std::size_t pos = 0;
      while (buffer.size() - pos >= 4) {
        const std::uint32_t len = (std::uint32_t{buffer[pos]} << 24) | (std::uint32_t{buffer[pos + 1]} << 16) |
                                  (std::uint32_t{buffer[pos + 2]} << 8) | std::uint32_t{buffer[pos + 3]};
        // Judged on its header: an oversized frame is never gathered, and the
        // stream cannot be followed past it.
        if (len > c->reply_limit()) {
          overlong = true;
          break;
        }
        if (buffer.size() - pos - 4 < len) break;
        c->deliver(std::span<const std::uint8_t>(buffer).subspan(pos + 4, len));
        pos += 4 + static_cast<std::size_t>(len);
      }
      if (overlong) break;
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  } catch (...) {
  }
  // The writer then ends the channel.
  c->stop(overlong ? kReplyTooLong : kSenderDropped);
}

asio::awaitable<void> writer_task(std::shared_ptr<SftpClient> c) {
  try {
    for (;;) {
      if (c->queue.empty()) {
        if (c->stopped || c->finishing) break;
        c->writer_wake.expires_at(asio::steady_timer::time_point::max());
        asio::error_code ec;
        co_await c->writer_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      Outgoing item = std::move(c->queue.front());
      c->queue.pop_front();
      if (c->stopped) {
        if (item.waiter) item.waiter->complete(fail(c->not_answering ? kNotAnswering : kSenderDropped));
        continue;
      }
      auto written = co_await c->io.write(std::move(item.bytes));
      if (!written) {
        if (item.waiter) item.waiter->complete(Failure(written.error()));
        c->stop();
      }
    }
  } catch (...) {
    c->stop();
  }
  for (auto& item : c->queue) {
    if (item.waiter) item.waiter->complete(fail(c->not_answering ? kNotAnswering : kSenderDropped));
  }
  c->queue.clear();
  if (c->io.close) c->io.close();
}

// ---- the asynchronous lock ---------------------------------------------------------

// A one-slot channel: a send that finds the slot full waits, a receive frees it.
using LockChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

}  // namespace

struct SftpSession {
  SftpSession(std::shared_ptr<SftpClient> c) : client(std::move(c)), lock(client->strand, 1) {}
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;
  ~SftpSession() {
    // Only signals: the writer sends what is queued, then the channel's EOF.
    asio::post(client->strand, [c = client] {
      c->finishing = true;
      c->wake_writer();
    });
  }

  std::shared_ptr<SftpClient> client;
  LockChannel lock;
};

namespace {

struct LockGuard {
  explicit LockGuard(LockChannel& ch) : channel(&ch) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { channel->try_receive([](asio::error_code, bool) {}); }
  LockChannel* channel;
};

asio::awaitable<void> take_lock(LockChannel& ch) {
  co_await ch.async_send(asio::error_code{}, true, asio::use_awaitable);
}

// ---- session start -------------------------------------------------------------------

asio::awaitable<std::expected<void, std::string>> handshake(std::shared_ptr<SftpClient> c) {
  Bytes init = PacketWriter(kInit, false).u32(3).finish();
  c->version_waiter = std::make_shared<Waiter>(c->strand);
  auto waiter = c->version_waiter;
  c->enqueue(std::move(init), waiter);
  auto reply = co_await await_reply(c, waiter);
  c->version_waiter.reset();
  if (!reply) co_return Failure(reply.error());
  if (reply->type != kVersion) co_return fail(kUnexpectedPacket);

  // The version number is not compared with ours.
  PacketReader r(reply->body);
  r.u32();
  if (r.bad()) co_return fail(kMalformedPacket);
  bool limits = false;
  while (!r.at_end()) {
    std::string name = r.str();
    std::string data = r.str();
    if (r.bad()) co_return fail(kMalformedPacket);
    if (name == "hardlink@openssh.com" && data == "1") c->ext_hardlink = true;
    if (name == "fsync@openssh.com" && data == "1") c->ext_fsync = true;
    if (name == "statvfs@openssh.com" && data == "2") c->ext_statvfs = true;
    if (name == kLimitsExtension && data == "1") limits = true;
  }
  if (!limits) co_return std::expected<void, std::string>{};

  auto answer = co_await exchange(c, PacketWriter(kExtended).str(kLimitsExtension).finish());
  if (!answer) co_return Failure(answer.error());
  if (answer->type == kStatus) co_return Failure(status_failure(*answer));
  if (answer->type != kExtendedReply) co_return fail(kUnexpectedPacket);
  PacketReader lr(answer->body);
  const std::uint64_t packet = lr.u64();
  const std::uint64_t read = lr.u64();
  lr.u64();  // write length: nothing here writes
  const std::uint64_t handles = lr.u64();
  if (lr.bad()) co_return fail(kMalformedPacket);
  if (packet != 0 && packet < kSftpMaxPacketLength) c->max_packet_length = static_cast<std::uint32_t>(packet);
  if (read != 0) c->max_read_length = read;
  if (handles != 0) c->max_open_handles = handles;
  co_return std::expected<void, std::string>{};
}

bool handle_limit_reached(const SftpClient& c) { return c.max_open_handles && c.open_handles >= *c.max_open_handles; }

void handle_closed(SftpClient& c) {
  if (c.open_handles > 0) --c.open_handles;
}

// A HANDLE reply gives the handle; a status of any code, or another reply, fails.
std::expected<std::string, std::string> handle_of(const Outcome& reply) {
  if (!reply) return Failure(reply.error());
  if (reply->type == kStatus) return Failure(status_failure(*reply));
  if (reply->type != kHandle) return fail(kUnexpectedPacket);
  PacketReader r(reply->body);
  std::string handle = r.str();
  if (r.bad()) return fail(kMalformedPacket);
  return handle;
}

// Ok: nothing. Another status: its text. Another reply: "Unexpected packet".
std::expected<void, std::string> status_ok(const Outcome& reply) {
  if (!reply) return Failure(reply.error());
  if (reply->type != kStatus) return fail(kUnexpectedPacket);
  auto code = status_code(*reply);
  if (code && *code == kFxOk) return {};
  return Failure(status_failure(*reply));
}

struct NameReply {
  std::vector<SftpDirEntry> entries;
  // The names and attribute blocks as sent, the left-out names included.
  std::uint64_t gathered_bytes = 0;
};

// A name that is not valid UTF-8 is left out: as text it would have to change,
// and its path would then name another file or none.
std::expected<NameReply, std::string> name_entries(const Packet& p) {
  PacketReader r(p.body);
  NameReply out;
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count && !r.bad(); ++i) {
    SftpDirEntry e;
    e.name = r.str();
    r.bytes();  // the long listing line
    const std::size_t attrs_at = r.position();
    e.size = read_attrs(r).size;
    out.gathered_bytes += kSftpListingEntryCost + e.name.size() + (r.position() - attrs_at);
    if (!r.bad() && is_valid_utf8(e.name)) out.entries.push_back(std::move(e));
  }
  if (r.bad()) return fail(kMalformedPacket);
  return out;
}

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

// The attributes an ATTRS reply carries, or why there are none.
std::expected<Attrs, std::string> attrs_reply(const Outcome& reply) {
  if (!reply) return Failure(reply.error());
  if (reply->type == kStatus) return Failure(status_failure(*reply));
  if (reply->type != kAttrs) return fail(kUnexpectedPacket);
  PacketReader r(reply->body);
  Attrs attrs = read_attrs(r);
  if (r.bad()) return fail(kMalformedPacket);
  return attrs;
}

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

asio::awaitable<ReadResult> read_file_on_strand(std::shared_ptr<SftpClient> c, std::string path,
                                                 std::uint64_t largest) {
  if (handle_limit_reached(*c)) co_return fail(kFileHandleLimit);
  // Links are followed, as the open will follow them.
  auto stated = regular_file_attrs(co_await exchange(c, PacketWriter(kStat).str(path).finish()));
  if (!stated) co_return Failure(stated.error());
  if (stated->size && *stated->size > largest) co_return Failure(platform::too_large_text(*stated->size));
  auto opened = co_await exchange(c, PacketWriter(kOpen).str(path).u32(kOpenRead).u32(0).finish());
  auto handle = handle_of(opened);
  if (!handle) co_return Failure(handle.error());
  ++c->open_handles;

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
  if (handle_limit_reached(*c)) co_return fail(kFileHandleLimit);
  auto stated = regular_file_attrs(co_await exchange(c, PacketWriter(kStat).str(path).finish()));
  if (!stated) co_return Failure(stated.error());
  if (stated->size && *stated->size > largest) co_return Failure(platform::too_large_text(*stated->size));
  auto opened = co_await exchange(c, PacketWriter(kOpen).str(path).u32(kOpenRead).u32(0).finish());
  auto handle = handle_of(opened);
  if (!handle) co_return Failure(handle.error());
  ++c->open_handles;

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

// What STAT says of `path` now, or why it cannot say.
std::expected<RemoteIdentity, std::string> stated_identity(const Outcome& reply) {
  auto attrs = attrs_reply(reply);
  if (!attrs) return std::unexpected(std::move(attrs.error()));
  return identity_of(*attrs);
}

// Whether the path's attributes now vouch for what was read.
enum class StatVerdict { same, changed, cannot_tell };

asio::awaitable<std::expected<StatVerdict, std::string>> compare_on_strand(std::shared_ptr<SftpClient> c,
                                                                          std::string path, RemoteIdentity as_read) {
  auto now = stated_identity(co_await exchange(c, PacketWriter(kStat).str(path).finish()));
  if (!now) co_return Failure(now.error());
  if (same_remote_state(as_read, *now)) co_return StatVerdict::same;
  if (remote_state_differs(as_read, *now)) co_return StatVerdict::changed;
  co_return StatVerdict::cannot_tell;
}

asio::awaitable<RenameResult> rename_on_strand(std::shared_ptr<SftpClient> c, std::string old_path,
                                              std::string new_path) {
  auto reply = co_await exchange(c, PacketWriter(kRename).str(old_path).str(new_path).finish());
  co_return status_ok(reply);
}

asio::awaitable<std::expected<void, std::string>> handshake_on_strand(std::shared_ptr<SftpClient> c) {
  auto done = co_await handshake(c);
  if (done) c->started = true;
  co_return done;
}

}  // namespace

std::string sftp_status_text(std::uint32_t code, std::string_view message) {
  static constexpr std::string_view kNames[] = {"Ok",           "Eof",           "No such file",
                                                "Permission denied", "Failure",  "Bad message",
                                                "No connection", "Connection lost", "Operation unsupported"};
  std::string out(code < std::size(kNames) ? kNames[code] : std::string_view("Unknown"));
  out += ": ";
  out += message;
  return out;
}

RemoteFileEntry remote_entry_from_dir_entry(std::string_view folder, const SftpDirEntry& entry) {
  std::string_view base = folder;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  RemoteFileEntry out;
  out.name = entry.name;
  out.path = std::string(base) + "/" + entry.name;
  out.size = entry.size.value_or(0);
  return out;
}

asio::awaitable<std::expected<std::shared_ptr<SftpSession>, std::string>> start_sftp_session(ChannelIo io,
                                                                                            SftpOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto client = std::make_shared<SftpClient>(strand, std::move(io), options);
  asio::co_spawn(strand, reader_task(client), asio::detached);
  asio::co_spawn(strand, writer_task(client), asio::detached);
  // From here on a failure drops the session, which ends the tasks and the channel.
  auto session = std::make_shared<SftpSession>(client);
  auto started = co_await asio::co_spawn(strand, handshake_on_strand(client), asio::use_awaitable);
  if (!started) co_return Failure(started.error());
  co_return session;
}

bool sftp_answering(const SftpSession& sftp) { return !sftp.client->not_answering; }

asio::awaitable<ListResult> sftp_list_dir(SftpSession& sftp, std::string path) {
  co_await take_lock(sftp.lock);
  LockGuard guard(sftp.lock);
  co_return co_await asio::co_spawn(sftp.client->strand, list_dir_on_strand(sftp.client, std::move(path)),
                                    asio::use_awaitable);
}

asio::awaitable<ReadResult> sftp_read_file(SftpSession& sftp, std::string path, std::uint64_t largest) {
  ReadResult read;
  {
    co_await take_lock(sftp.lock);
    LockGuard guard(sftp.lock);
    read = co_await asio::co_spawn(sftp.client->strand, read_file_on_strand(sftp.client, std::move(path), largest),
                                   asio::use_awaitable);
  }
  // Off the strand and the lock: the session goes on meanwhile.
  if (read) read->identity.content_sha256 = platform::sha256(read->content);
  co_return read;
}

asio::awaitable<LookResult> sftp_look_at_file(SftpSession& sftp, std::string path, std::uint64_t largest) {
  co_await take_lock(sftp.lock);
  LockGuard guard(sftp.lock);
  co_return co_await asio::co_spawn(sftp.client->strand, look_on_strand(sftp.client, std::move(path), largest),
                                    asio::use_awaitable);
}

asio::awaitable<RenameResult> sftp_rename_after_read(SftpSession& sftp, std::string old_path, std::string new_path,
                                                    const RemoteContentCheck& check) {
  co_await take_lock(sftp.lock);
  LockGuard guard(sftp.lock);
  const auto& strand = sftp.client->strand;
  // Read whole whatever its size: a file that grew since is refused by its check, not as too large.
  auto again = co_await asio::co_spawn(
      strand, read_file_on_strand(sftp.client, old_path, std::numeric_limits<std::uint64_t>::max()),
      asio::use_awaitable);
  if (!again) co_return Failure(std::move(again.error()));
  again->identity.content_sha256 = platform::sha256(again->content);
  if (auto accepted = check(*again); !accepted) co_return accepted;
  co_return co_await asio::co_spawn(
      strand, rename_on_strand(sftp.client, std::move(old_path), std::move(new_path)), asio::use_awaitable);
}

asio::awaitable<RenameResult> sftp_rename(SftpSession& sftp, std::string old_path, std::string new_path,
                                         std::optional<RemoteIdentity> as_read) {
  co_await take_lock(sftp.lock);
  LockGuard guard(sftp.lock);
  // All under the session's lock, so no request of ours comes between the check and the rename.
  const auto& strand = sftp.client->strand;
  if (as_read) {
    auto verdict =
        co_await asio::co_spawn(strand, compare_on_strand(sftp.client, old_path, *as_read), asio::use_awaitable);
    if (!verdict) co_return Failure(std::move(verdict.error()));
    if (*verdict == StatVerdict::changed) co_return fail(platform::kChangedSinceRead);
    if (*verdict == StatVerdict::cannot_tell) {
      // The attributes cannot vouch for the file: its bytes must.
      if (!as_read->content_sha256) co_return fail(platform::kChangedSinceRead);
      // Read whole whatever its size: a file that grew since is refused by its digest, not as too large.
      auto again = co_await asio::co_spawn(
          strand, read_file_on_strand(sftp.client, old_path, std::numeric_limits<std::uint64_t>::max()),
          asio::use_awaitable);
      if (!again) co_return Failure(std::move(again.error()));
      if (!again->identity.settled || platform::sha256(again->content) != *as_read->content_sha256) {
        co_return fail(platform::kChangedSinceRead);
      }
    }
  }
  co_return co_await asio::co_spawn(
      strand, rename_on_strand(sftp.client, std::move(old_path), std::move(new_path)), asio::use_awaitable);
}

}  // namespace velcor::ssh

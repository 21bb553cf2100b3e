#pragma once
// The plumbing of one SFTP session: the client record on its strand, the
// reader and writer tasks behind it, one request's exchange with its time-out,
// and the lock an operation holds for its whole request sequence.
// Shared by the session's start and the operations; not for callers.

#include "ssh_manager/sftp_client.hpp"
#include "ssh_manager/sftp_codec.hpp"

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace velcor::ssh::sftp {

using Strand = asio::strand<asio::any_io_executor>;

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

// A one-slot channel: a send that finds the slot full waits, a receive frees it.
using LockChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

struct LockGuard {
  explicit LockGuard(LockChannel& ch) : channel(&ch) {}
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  ~LockGuard() { channel->try_receive([](asio::error_code, bool) {}); }
  LockChannel* channel;
};

}  // namespace velcor::ssh::sftp

namespace velcor::ssh {

// Everything here is touched only on `strand`.
struct SftpClient {
  SftpClient(sftp::Strand s, ChannelIo channel, SftpOptions opts)
      : strand(std::move(s)), io(std::move(channel)), options(opts), writer_wake(strand) {}

  sftp::Strand strand;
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
  // Requests of the started session that met the time-out; read off the strand
  // when an operation lines up for the lock.
  std::atomic<std::uint64_t> timeouts{0};
  // A request met the time-out and the server has sent nothing since.
  bool silent = false;
  // `timeouts` when the operation holding the lock lined up for it.
  std::atomic<std::uint64_t> holder_lined_up{0};
  std::map<std::uint32_t, std::shared_ptr<sftp::Waiter>> pending;
  std::shared_ptr<sftp::Waiter> version_waiter;
  std::deque<sftp::Outgoing> queue;
  asio::steady_timer writer_wake;
  // Files a checked rename moved aside and could not give their name back
  // yet (the server did not answer): (private path, original path).
  std::vector<std::pair<std::string, std::string>> set_aside;

  void wake_writer() { writer_wake.cancel(); }

  // The channel is gone, or no longer followed: every reply still awaited
  // fails with `why`, and no request goes out any more.
  void stop(std::string_view why);

  // The longest read request this session sends.
  std::uint64_t max_read() const {
    return max_read_length ? std::min<std::uint64_t>(*max_read_length, std::numeric_limits<std::uint32_t>::max())
                           : std::uint64_t{max_packet_length} - 9;
  }

  // The longest reply frame taken: our own packet limit, or a full answer to the
  // longest read when the server announced longer reads.
  std::uint64_t reply_limit() const { return std::max<std::uint64_t>(kSftpMaxPacketLength, max_read() + 9); }

  void deliver(std::span<const std::uint8_t> frame);

  // The operation holding the lock lined up before a time-out, and the server
  // has been silent since: each of its requests would only meet its own.
  bool behind_silence() const { return silent && holder_lined_up.load() < timeouts.load(); }

  // A request met the time-out: the replies still awaited are behind it and
  // fail with it. The session goes on; a late reply finds no one and is dropped.
  void time_out();

  // Checks a request and gives it the next id; the caller queues it. A request
  // whose reply is awaited fails at once behind a silence.
  std::expected<std::uint32_t, std::string> admit(sftp::Bytes& packet, bool awaited = true);

  void enqueue(sftp::Bytes packet, std::shared_ptr<sftp::Waiter> waiter);
};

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
  sftp::LockChannel lock;
};

// Waits for the session's lock (no time limit) and notes when this operation
// lined up for it; the caller then holds it with a LockGuard.
asio::awaitable<void> take_lock(SftpSession& sftp);

// One request and its reply, within the time-out. Runs on the client's strand.
asio::awaitable<sftp::Outcome> exchange(std::shared_ptr<SftpClient> c, sftp::Bytes packet);

// A request whose reply is not awaited (the close after a file read).
std::expected<void, std::string> send_only(SftpClient& c, sftp::Bytes packet);

inline bool handle_limit_reached(const SftpClient& c) { return c.max_open_handles && c.open_handles >= *c.max_open_handles; }

inline void handle_closed(SftpClient& c) {
  if (c.open_handles > 0) --c.open_handles;
}

}  // namespace velcor::ssh

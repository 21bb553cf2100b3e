/*
 * Runs one SFTP session on a strand as a reader task, a writer task and per-request waiters.
 * exchange admits a request (checking limits and silence, giving it an id), registers a Waiter in
 * pending, and queues the bytes for writer_task. reader_task splits incoming data into frames, and
 * deliver completes the matching Waiter. await_reply's timer either wakes on that completion or
 * expires, which fails every pending request. handshake sends INIT, reads the extension flags, and
 * may ask for limits that lower the packet size. take_lock records the time-out count so a holder
 * can fail fast behind a silent server.
 */
#include "ssh_manager/sftp_session.hpp"

namespace velcor::ssh {

using namespace sftp;

namespace {

constexpr std::string_view kSessionClosed = "session closed";
constexpr std::string_view kSenderDropped = "sender dropped";
constexpr std::string_view kTimeout = "Timeout";
constexpr std::string_view kPacketTooLong = "Limit exceeded: packet exceeds server limit";
constexpr std::string_view kReplyTooLong = "Limit exceeded: reply exceeds packet limit";

constexpr std::string_view kLimitsExtension = "limits@openssh.com";

}  // namespace

void SftpClient::stop(std::string_view why) {
  stopped = true;
  // Both the id-keyed waiters and a handshake still in flight are failed, so no awaiter is left
  // hanging. Waking the writer lets it see stopped and drain its queue.
  for (auto& [id, waiter] : pending) waiter->complete(fail(why));
  pending.clear();
  if (version_waiter) version_waiter->complete(fail(why));
  version_waiter.reset();
  wake_writer();
}

void SftpClient::deliver(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return;
  const std::uint8_t type = frame[0];
  if (version_waiter) {
    // Whatever comes first answers the init request.
    auto waiter = std::move(version_waiter);
    version_waiter.reset();
    // The VERSION reply has no request id, so its body starts right after the type.
    waiter->complete(Packet{type, Bytes(frame.begin() + 1, frame.end())});
    return;
  }
  // A frame too short to carry an id cannot be matched to any request and is dropped.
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

void SftpClient::time_out() {
  ++timeouts;
  // The reader clears this flag on the next bytes that arrive. Until then, behind_silence can
  // refuse new awaited requests.
  silent = true;
  for (auto& [id, waiter] : pending) waiter->complete(fail(kTimeout));
  pending.clear();
}

std::expected<std::uint32_t, std::string> SftpClient::admit(Bytes& packet, bool awaited) {
  if (stopped || finishing) return fail(kSessionClosed);
  // Closes sent with send_only pass even behind a silence, so handles can still be released.
  if (awaited && behind_silence()) return fail(kTimeout);
  // packet.size() - 4 is the value of the length field, that is, the frame without its own length
  // prefix.
  if (packet.size() - 4 > max_packet_length) return fail(kPacketTooLong);
  const std::uint32_t id = next_id++;
  patch_id(packet, id);
  return id;
}

void SftpClient::enqueue(Bytes packet, std::shared_ptr<Waiter> waiter) {
  queue.push_back(Outgoing{std::move(packet), std::move(waiter)});
  wake_writer();
}

namespace {

asio::awaitable<Outcome> await_reply(std::shared_ptr<SftpClient> c, std::shared_ptr<Waiter> waiter) {
  // The outcome may already be set before the wait starts. If not, complete() cancels the timer,
  // so the wait ends either on the reply or when the time-out runs out.
  if (!waiter->outcome) {
    waiter->timer.expires_after(c->options.request_timeout);
    asio::error_code ec;
    co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (waiter->outcome) co_return std::move(*waiter->outcome);
  // A session that never started is dropped by its caller.
  if (c->started) c->time_out();
  co_return fail(kTimeout);
}

}  // namespace

asio::awaitable<Outcome> exchange(std::shared_ptr<SftpClient> c, Bytes packet) {
  auto id = c->admit(packet);
  if (!id) co_return Failure(id.error());
  auto waiter = std::make_shared<Waiter>(c->strand);
  c->pending.emplace(*id, waiter);
  c->enqueue(std::move(packet), waiter);
  auto outcome = co_await await_reply(c, waiter);
  // On a reply, deliver has already removed this entry, and on a time-out, time_out has cleared
  // the map. The erase then only covers ends where the entry is still present.
  c->pending.erase(*id);
  co_return outcome;
}

std::expected<void, std::string> send_only(SftpClient& c, Bytes packet) {
  auto id = c.admit(packet, false);
  if (!id) return Failure(id.error());
  c.enqueue(std::move(packet), nullptr);
  return {};
}

namespace {

asio::awaitable<void> reader_task(std::shared_ptr<SftpClient> c) {
  Bytes buffer;
  bool overlong = false;
  try {
    for (;;) {
      Bytes chunk = co_await c->io.read();
      if (chunk.empty()) break;
      c->silent = false;
      buffer.insert(buffer.end(), chunk.begin(), chunk.end());
      std::size_t pos = 0;
      // A frame is taken only once its 4-byte length and its whole body are buffered. For example,
      // a header saying 10 followed by 6 bytes waits for the next chunk.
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
      // Only whole frames are dropped. A partial frame stays at the front for the next chunk to
      // complete.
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
        // A deadline of time_point::max() never fires, so only wake_writer's cancel ends this
        // wait.
        c->writer_wake.expires_at(asio::steady_timer::time_point::max());
        asio::error_code ec;
        co_await c->writer_wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      Outgoing item = std::move(c->queue.front());
      c->queue.pop_front();
      // After a stop, queued requests are not written. Their awaiters are failed instead.
      if (c->stopped) {
        if (item.waiter) item.waiter->complete(fail(kSenderDropped));
        continue;
      }
      auto written = co_await c->io.write(std::move(item.bytes));
      if (!written) {
        if (item.waiter) item.waiter->complete(Failure(written.error()));
        c->stop(kSenderDropped);
      }
    }
  } catch (...) {
    c->stop(kSenderDropped);
  }
  // The loop ends when the queue is empty and the session is stopped or finishing, or after an
  // exception. Anything still queued then fails, and the channel is closed.
  for (auto& item : c->queue) {
    if (item.waiter) item.waiter->complete(fail(kSenderDropped));
  }
  c->queue.clear();
  if (c->io.close) c->io.close();
}

asio::awaitable<std::expected<void, std::string>> handshake(std::shared_ptr<SftpClient> c) {
  Bytes init = PacketWriter(kInit, false).u32(3).finish();
  c->version_waiter = std::make_shared<Waiter>(c->strand);
  auto waiter = c->version_waiter;
  c->enqueue(std::move(init), waiter);
  auto reply = co_await await_reply(c, waiter);
  // Cleared here in case no frame arrived and the time-out ended the wait instead.
  c->version_waiter.reset();
  if (!reply) co_return Failure(reply.error());
  if (reply->type != kVersion) co_return fail(kUnexpectedPacket);

  // The version number is not compared with ours.
  PacketReader r(reply->body);
  r.u32();
  if (r.bad()) co_return fail(kMalformedPacket);
  bool limits = false;
  // The body after the version is a run of name/data string pairs. Extensions are enabled only for
  // exact names with the data value shown here.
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
  // The server's limits can only lower the packet length. For example, 32768 is taken, while
  // 1048576 leaves 262144 in place. Zero means no limit and keeps the defaults.
  if (packet != 0 && packet < kSftpMaxPacketLength) c->max_packet_length = static_cast<std::uint32_t>(packet);
  if (read != 0) c->max_read_length = read;
  if (handles != 0) c->max_open_handles = handles;
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> handshake_on_strand(std::shared_ptr<SftpClient> c) {
  auto done = co_await handshake(c);
  // started is set only after a successful handshake. Before that, await_reply does not call
  // time_out on expiry.
  if (done) c->started = true;
  co_return done;
}

}  // namespace

asio::awaitable<void> take_lock(SftpSession& sftp) {
  // The count is read before waiting for the lock. A time-out during the wait therefore leaves
  // holder_lined_up below timeouts, which makes behind_silence true while the server stays silent.
  const std::uint64_t lined_up = sftp.client->timeouts.load();
  co_await sftp.lock.async_send(asio::error_code{}, true, asio::use_awaitable);
  sftp.client->holder_lined_up = lined_up;
}

asio::awaitable<std::expected<std::shared_ptr<SftpSession>, std::string>> start_sftp_session(ChannelIo io,
                                                                                            SftpOptions options) {
  // Both tasks and the handshake run on this strand, which keeps the client's plain fields
  // single-threaded.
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

}  // namespace velcor::ssh

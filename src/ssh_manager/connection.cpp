/*
 * Runs an SSH client session with libssh in non-blocking mode over a socket that is already
 * connected, driven by one coroutine on an asio strand. Connection holds all session state;
 * SshClient's calls post work to the strand that parks a reply callback in a Connection field and
 * wakes the loop. Each round, run calls progress, which retries every pending libssh call and
 * answers its reply once the call finishes. The expected order is key_exchange_done,
 * authenticate_password, open_session_channel, request_subsystem, then channel_io. The loop ends
 * when the client and its channel are released, or the session is lost.
 */
#include "ssh_manager/connection.hpp"

#include "lib/runtime.hpp"
#include "ssh_manager/keepalive.hpp"
#include "ssh_manager/known_hosts.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <optional>

namespace velcor::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// Zero means keepalive_interval uses the compiled-in default. It is atomic so the test setter and
// readers on other threads do not race.
std::atomic<Clock::rep> keepalive_override{0};

// Given to libssh in configure. SSH negotiation picks the first entry in the client's list that
// the server also supports, so list order is preference order.
constexpr const char* kHostKeyAlgorithms = "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp521,rsa-sha2-256,rsa-sha2-512";
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256,"
    "hmac-sha1-etm@openssh.com,hmac-sha1";
// Uncompressed is preferred, but a server that insists on zlib is accepted.
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";

constexpr std::string_view kChannelSendError = "Channel send error";
constexpr std::string_view kDisconnected = "Disconnected";
constexpr std::string_view kSendClosed = "SendError: channel closed";
// The subsystem name is appended to this text, so it ends with a space.
constexpr std::string_view kSubsystemRefused = "Failed to start the subsystem ";

// explicit_bzero zeroes the bytes in a way the compiler may not drop before the string is cleared.
void wipe(std::string& secret) {
  if (!secret.empty()) explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

// RFC 4254 reason codes of a refused channel open, from libssh's message
// "... error (N) ...".
std::string channel_open_failure(const char* library_text) {
  // Null becomes an empty string. For example, text containing "error (4)" gives "Failed to open
  // channel (Resource shortage)", and "error (9)" gives "(Unknown)". Text with no digits after
  // "error (", or no ')' after them, is returned unchanged. The 7 skips the length of "error (".
  std::string_view text = library_text ? library_text : "";
  auto at = text.find("error (");
  if (at != std::string_view::npos) {
    std::size_t i = at + 7;
    unsigned long code = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      code = code * 10 + static_cast<unsigned long>(text[i] - '0');
      digits = true;
      ++i;
    }
    if (digits && i < text.size() && text[i] == ')') {
      const char* name = "Unknown";
      switch (code) {
        case 1: name = "Administratively prohibited"; break;
        case 2: name = "Connect failed"; break;
        case 3: name = "Unknown channel type"; break;
        case 4: name = "Resource shortage"; break;
      }
      return std::string("Failed to open channel (") + name + ")";
    }
  }
  return std::string(text);
}

}  // namespace

// A positive override set for testing wins; otherwise the compiled-in SSH_KEEPALIVE_INTERVAL
// applies.
Clock::duration keepalive_interval() {
  Clock::rep r = keepalive_override.load();
  if (r > 0) return Clock::duration(r);
  return SSH_KEEPALIVE_INTERVAL;
}

// Storing zero or a negative interval restores the default.
void set_keepalive_interval_for_testing(Clock::duration interval) { keepalive_override.store(interval.count()); }

// ---- the session task -----------------------------------------------------------

struct Connection : std::enable_shared_from_this<Connection> {
  using Strand = asio::strand<asio::thread_pool::executor_type>;

  // The descriptor and the wake timer are bound to the strand, so their handlers run there too.
  // The keep-alive clock starts at construction.
  Connection(int fd, ClientConfig config, SshClientHandler handler)
      : strand(asio::make_strand(task_pool())),
        descriptor(strand),
        wake(strand),
        fd(fd),
        config(config),
        handler(std::move(handler)),
        keepalive(config.keepalive_interval, config.keepalive_max, Clock::now()) {}

  Strand strand;
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer wake;
  int fd;
  ClientConfig config;
  SshClientHandler handler;
  KeepAliveTimer keepalive;

  // Null until configure and start_event create them; finish frees both.
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  // configure registers these counters with libssh, which updates them as packets and bytes go in
  // and out.
  ssh_counter_struct sent{};
  ssh_counter_struct received{};
  // The in_packets count last reported to the keep-alive timer.
  std::uint64_t packets_seen = 0;

  // Everything below is touched only on the strand.
  static constexpr int kIdleRounds = 16;
  int idle_rounds = 0;
  int last_unread = 0;
  std::uint64_t last_packets = 0;
  std::uint64_t last_sent = 0;
  // True only while awaiting the wake timer; notify cancels the timer only then.
  bool waiting = false;
  // Set by notify and consumed by the next wait_for_work, so a wake that comes while the loop is
  // busy is not lost.
  bool notified = false;
  // At most one readiness wait per direction is outstanding.
  bool read_wait_armed = false;
  bool write_wait_armed = false;
  bool key_exchange_complete = false;
  bool ended = false;
  // Set when the SshClient handle lets go; can_end needs it before the loop may stop.
  bool client_released = false;

  // Set once by run with the outcome of the transport and host-key check; key_exchange_done awaits
  // it.
  OneShot<std::expected<void, std::string>> kex_outcome;

  struct AuthRequest {
    std::string username;
    std::string password;
    std::function<void(std::expected<bool, std::string>)> reply;
  };
  // At most one password request is pending; progress retries it until libssh gives a final
  // answer.
  std::optional<AuthRequest> auth;

  using VoidReply = std::function<void(std::expected<void, std::string>)>;
  // Non-null while the channel open is under way.
  VoidReply channel_open_reply;
  std::string subsystem;
  VoidReply subsystem_reply;

  ssh_channel channel = nullptr;
  bool channel_open = false;       // confirmed by the server and not yet ended here
  bool channel_in_use = false;     // opened or opening, and not released
  // Bytes queued by channel_io's write, until pump_channel hands them to libssh.
  std::deque<std::uint8_t> outgoing;
  // Bytes read from the channel, held until a reader takes them.
  std::vector<std::uint8_t> incoming;
  bool incoming_ended = false;
  // One parked read, answered by deliver.
  std::function<void(std::vector<std::uint8_t>)> reader;

  // Cancelling the timer resumes wait_for_work with an error code, which it treats as a wake-up.
  void notify() {
    notified = true;
    if (waiting) wake.cancel();
  }

  // Any new incoming packet counts as activity for the keep-alive timer.
  void note_packets() {
    if (received.in_packets != packets_seen) {
      packets_seen = received.in_packets;
      keepalive.packet_received(Clock::now());
    }
  }

  // True when libssh holds output it could not write yet; false without a session.
  bool write_pending() const { return session && (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0; }

  // A missing session counts as lost.
  bool session_lost() const {
    if (!session) return true;
    int status = ssh_get_status(session);
    return (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session);
  }

  // A failed FIONREAD counts as nothing unread.
  int unread_socket_bytes() const {
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
  }

  // libssh takes one buffer from the socket per poll, and the reactor reports
  // only new arrivals: data already waiting in the socket must be taken without
  // waiting for another. A bounded number of rounds without any progress keeps
  // a socket libssh will not read from from spinning.
  bool socket_still_ready() {
    // Progress means fewer unread bytes, a new incoming packet, or more bytes sent. For example,
    // unread going from 100 to 40 resets idle_rounds. A ready socket with no progress on a 17th
    // round in a row returns false, and the loop goes to sleep.
    int unread = unread_socket_bytes();
    bool progressed = unread < last_unread || received.in_packets != last_packets || sent.out_bytes != last_sent;
    last_unread = unread;
    last_packets = received.in_packets;
    last_sent = sent.out_bytes;
    if (progressed) idle_rounds = 0;
    // Readiness to write is checked only while libssh has output pending; a zero timeout makes
    // this a check, not a wait.
    pollfd p{fd, static_cast<short>(POLLIN | (write_pending() ? POLLOUT : 0)), 0};
    bool ready = ::poll(&p, 1, 0) > 0 && p.revents != 0;
    // idle_rounds grows only when the socket is ready, because && stops early.
    return ready && ++idle_rounds <= kIdleRounds;
  }

  // false when the keep-alive rule ends the connection.
  asio::awaitable<bool> wait_for_work() {
    // A pending notification is used up first, without touching the socket.
    if (notified) {
      notified = false;
      co_return true;
    }
    if (socket_still_ready()) co_return true;
    // Going to sleep starts the no-progress count over.
    idle_rounds = 0;
    // The captured shared_ptr keeps the Connection alive until each wait's handler has run.
    auto self = shared_from_this();
    if (!read_wait_armed) {
      read_wait_armed = true;
      // Any completion, including cancellation in finish, clears the armed flag and wakes the
      // loop.
      descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                            asio::bind_executor(strand, [self](asio::error_code) {
                              self->read_wait_armed = false;
                              self->notify();
                            }));
    }
    if (write_pending() && !write_wait_armed) {
      write_wait_armed = true;
      descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                            asio::bind_executor(strand, [self](asio::error_code) {
                              self->write_wait_armed = false;
                              self->notify();
                            }));
    }
    // The timer is set to the keep-alive deadline, so sleeping never goes past it.
    wake.expires_at(keepalive.deadline());
    asio::error_code ec;
    waiting = true;
    co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    waiting = false;
    // A notification that came in after the timer finished but before this
    // resumed must survive: it costs at most one extra round, losing it
    // leaves data waiting for the server's next packet.
    if (ec) co_return true;  // woken
    // The deadline can move later while waiting, when a packet arrives; in that case nothing has
    // expired yet.
    if (Clock::now() < keepalive.deadline()) co_return true;
    // key_exchange_complete is passed in with the expiry; give_up ends the loop, and send sends a
    // keep-alive.
    switch (keepalive.expire(Clock::now(), key_exchange_complete)) {
      case KeepAliveTimer::Expiry::give_up:
        co_return false;
      case KeepAliveTimer::Expiry::counted:
        break;
      case KeepAliveTimer::Expiry::send:
        send_keepalive();
        break;
    }
    co_return true;
  }

  // libssh keeps one global request at a time: a call that only collects the
  // answer to the previous keep-alive sends nothing, so call again then.
  void send_keepalive() {
    // The out_packets counter shows whether this call sent anything. At most two calls are made,
    // and the loop stops early if the session is gone.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::uint64_t before = sent.out_packets;
      ssh_send_keepalive(session);
      if (sent.out_packets != before || session_lost()) break;
    }
    note_packets();
  }

  // Any rejected option fails the whole set-up; finish then frees the allocated session. The rekey
  // values go into locals because ssh_options_set takes pointers to them.
  bool configure() {
    session = ssh_new();
    if (!session) return false;
    int verbosity = SSH_LOG_NOLOG;
    std::uint32_t rekey_seconds = config.rekey_seconds;
    bool process_config = false;  // no ~/.ssh/config or system settings
    std::uint64_t rekey_bytes = config.rekey_bytes;
    bool ok = ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_HOST, "127.0.0.1") == 0 &&  // never resolved: the socket is ours
              ssh_options_set(session, SSH_OPTIONS_FD, &fd) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_CIPHERS_C_S, kCiphers) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_CIPHERS_S_C, kCiphers) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_HMAC_C_S, kMacs) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_HMAC_S_C, kMacs) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, kCompression) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, kCompression) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_REKEY_DATA, &rekey_bytes) == 0 &&
              ssh_options_set(session, SSH_OPTIONS_REKEY_TIME, &rekey_seconds) == 0;
    if (!ok) return false;
    // Non-blocking mode makes each libssh call return SSH_AGAIN instead of waiting, which the
    // loops here rely on.
    ssh_set_blocking(session, 0);
    ssh_set_counters(session, &sent, &received);
    return true;
  }

  // A null or empty error text becomes "Disconnected".
  std::string library_error() const {
    const char* text = session ? ssh_get_error(session) : nullptr;
    return text && *text ? std::string(text) : std::string(kDisconnected);
  }

  // The transport up to an accepted host key; the failure text otherwise.
  asio::awaitable<std::expected<void, std::string>> connect() {
    // In non-blocking mode ssh_connect returns SSH_AGAIN until the handshake is done. Each retry
    // waits for socket activity or the keep-alive timer.
    for (;;) {
      int rc = ssh_connect(session);
      note_packets();
      if (rc == SSH_OK) break;
      if (rc == SSH_ERROR) co_return std::unexpected(connect_error());
      if (!co_await wait_for_work()) co_return std::unexpected(std::string("Keepalive timeout"));
    }
    ssh_key key = nullptr;
    // If the base64 export or the decode fails, the blob stays empty and the key is still checked.
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) {
      co_return std::unexpected(library_error());
    }
    ServerKey server_key;
    const char* type = ssh_key_type_to_char(ssh_key_type(key));
    server_key.type_name = type ? type : "";
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK && base64) {
      if (auto blob = decode_base64(base64)) server_key.blob.assign(blob->begin(), blob->end());
      ssh_string_free_char(base64);
    }
    ssh_key_free(key);
    // The handler decides whether the key is accepted. Its error text is passed through, and a
    // refusal becomes "Unknown server key".
    auto verdict = co_await handler.check_host_key(std::move(server_key));
    if (!verdict) co_return std::unexpected(verdict.error());
    if (!*verdict) co_return std::unexpected(std::string("Unknown server key"));
    co_return std::expected<void, std::string>{};
  }

  std::string connect_error() const {
    // A server that closes before its identification line leaves no banner.
    if (ssh_get_serverbanner(session) == nullptr) return std::string(kDisconnected);
    return library_error();
  }

  // Created once, after the handshake, so that progress can poll the session for channel traffic.
  void start_event() {
    if (event) return;
    event = ssh_event_new();
    if (event) ssh_event_add_session(event, session);
  }

  // Polls once without waiting, then retries each pending request in turn. The channel is pumped
  // last, so data that arrives in the same round is read. Replies are taken out of their fields
  // before they are called, so a reply that posts new work finds the field clear.
  void progress() {
    if (event) ssh_event_dopoll(event, 0);
    note_packets();

    if (auth) {
      int rc = ssh_userauth_password(session, auth->username.c_str(), auth->password.c_str());
      note_packets();
      // Only SSH_AUTH_SUCCESS counts as accepted; any other final code, denied, partial or error,
      // is reported as false.
      if (rc != SSH_AUTH_AGAIN) finish_auth(rc == SSH_AUTH_SUCCESS);
    }
    if (channel_open_reply) {
      int rc = ssh_channel_open_session(channel);
      note_packets();
      if (rc == SSH_OK) {
        channel_open = true;
        std::exchange(channel_open_reply, nullptr)({});
      } else if (rc == SSH_ERROR) {
        std::string text = session_lost() ? std::string(kDisconnected) : channel_open_failure(ssh_get_error(session));
        drop_channel();
        std::exchange(channel_open_reply, nullptr)(std::unexpected(text));
      }
    }
    if (subsystem_reply) {
      int rc = ssh_channel_request_subsystem(channel, subsystem.c_str());
      note_packets();
      if (rc == SSH_OK) {
        std::exchange(subsystem_reply, nullptr)({});
      } else if (rc == SSH_ERROR) {
        // A refused subsystem does not drop the channel; only the reply fails.
        std::string text = session_lost() ? std::string(kDisconnected) : std::string(kSubsystemRefused) + subsystem;
        std::exchange(subsystem_reply, nullptr)(std::unexpected(text));
      }
    }
    if (channel_open) pump_channel();
  }

  // The request is moved out before the reply runs, and the password is wiped first.
  void finish_auth(bool accepted) {
    auto request = std::move(*auth);
    auth.reset();
    wipe(request.password);
    request.reply(accepted);
  }

  // Copies at most 32768 bytes at a time out of the deque, which is not contiguous, and removes
  // only what libssh accepted. For example, with 50000 bytes queued, a full first write leaves
  // 17232 for the next pass.
  void pump_channel() {
    while (!outgoing.empty() && channel_in_use) {
      std::uint8_t chunk[32768];
      std::size_t n = std::min(outgoing.size(), sizeof chunk);
      std::copy_n(outgoing.begin(), n, chunk);
      int written = ssh_channel_write(channel, chunk, static_cast<std::uint32_t>(n));
      note_packets();
      if (written < 0) {
        end_channel_data();
        break;
      }
      if (written == 0) break;  // the server's window is full
      outgoing.erase(outgoing.begin(), outgoing.begin() + written);
    }
    std::uint8_t buffer[65536];
    // Nothing uses the error stream of a subsystem; drain it so its window
    // reopens. First, since each read may take more from the socket, and what
    // it takes for the data stream must be read below, not left for later.
    while (ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 1) > 0) {
    }
    // Reads until libssh has nothing more; a negative result marks the data as ended.
    for (;;) {
      int n = ssh_channel_read_nonblocking(channel, buffer, sizeof buffer, 0);
      note_packets();
      if (n > 0) {
        incoming.insert(incoming.end(), buffer, buffer + n);
        continue;
      }
      if (n < 0) end_channel_data();
      break;
    }
    // End-of-file or close is checked after reading, so bytes that came before it are kept.
    if (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) end_channel_data();
    deliver();
  }

  void end_channel_data() { incoming_ended = true; }

  // A parked reader gets everything buffered at once. An empty vector means the data has ended or
  // the channel is released; otherwise the reader stays parked.
  void deliver() {
    if (!reader) return;
    if (!incoming.empty()) {
      std::exchange(reader, nullptr)(std::exchange(incoming, {}));
    } else if (incoming_ended || !channel_in_use) {
      std::exchange(reader, nullptr)({});
    }
  }

  // The channel stays allocated until the session is freed; nothing more is sent on it.
  void drop_channel() {
    // The deliver call answers a parked reader with an empty vector, since incoming_ended is now
    // set.
    channel_in_use = false;
    channel_open = false;
    incoming_ended = true;
    outgoing.clear();
    deliver();
  }

  // Runs its body only once per channel. End-of-file is sent only when the channel is open and the
  // session connected.
  void release_channel() {
    if (!channel_in_use) return;
    if (channel_open && !session_lost()) {
      pump_channel();  // what is queued goes out before the end-of-file
      ssh_channel_send_eof(channel);
    }
    drop_channel();
  }

  // The loop stops only after the client lets go, the channel is released, and libssh has written
  // all its pending output.
  bool can_end() const { return client_released && !channel_in_use && !write_pending(); }

  // The descriptor is used only to wait for readiness; libssh does the reads and writes. finish
  // runs on every path, so pending replies are always answered.
  asio::awaitable<void> run() {
    auto self = shared_from_this();
    asio::error_code ec;
    descriptor.assign(fd, ec);
    // Not a conditional expression: g++ 12 mishandles co_await inside one.
    std::expected<void, std::string> transport;
    if (configure()) {
      transport = co_await connect();
    } else {
      transport = std::unexpected(library_error());
    }
    if (!transport) {
      kex_outcome.set(std::unexpected(transport.error()));
    } else {
      key_exchange_complete = true;
      start_event();
      kex_outcome.set({});
      for (;;) {
        progress();
        if (session_lost() || can_end()) break;
        if (!co_await wait_for_work()) break;
      }
    }
    finish();
  }

  // Fails every pending reply with "Disconnected", and ended makes later requests fail. release
  // gives up the descriptor without closing the socket. shutdown sends the end of the stream
  // first. Then the socket is closed once, by ssh_free when a session exists, or directly when
  // there is none.
  void finish() {
    ended = true;
    if (auth) finish_auth(false);
    if (channel_open_reply) std::exchange(channel_open_reply, nullptr)(std::unexpected(std::string(kDisconnected)));
    if (subsystem_reply) std::exchange(subsystem_reply, nullptr)(std::unexpected(std::string(kDisconnected)));
    drop_channel();
    asio::error_code ec;
    descriptor.cancel(ec);
    descriptor.release();
    wake.cancel();
    if (event) {
      ssh_event_remove_session(event, session);
      ssh_event_free(event);
      event = nullptr;
    }
    ::shutdown(fd, SHUT_WR);
    if (session) {
      ssh_free(session);  // closes the socket; sends nothing
      session = nullptr;
    } else {
      ::close(fd);
    }
  }
};

// ---- client handle ----------------------------------------------------------------

SshClient& SshClient::operator=(SshClient&& other) noexcept {
  // The connection held now is released before the other is taken.
  if (this != &other) {
    reset();
    connection_ = std::move(other.connection_);
  }
  return *this;
}

SshClient::~SshClient() { reset(); }

// Only marks the client as released and wakes the loop; the posted work keeps the Connection alive
// until it runs.
void SshClient::reset() {
  if (!connection_) return;
  auto c = std::move(connection_);
  asio::post(c->strand, [c] {
    c->client_released = true;
    c->notify();
  });
}

// The socket is made non-blocking for libssh's non-blocking mode and asio's readiness waits. The
// coroutine is detached and kept alive by the shared_ptr it captures.
SshClient SshClient::start(int socket_fd, ClientConfig config, SshClientHandler handler) {
  ::fcntl(socket_fd, F_SETFL, ::fcntl(socket_fd, F_GETFL) | O_NONBLOCK);
  // Requests are small and each waits for its answer: send them at once.
  int on = 1;
  ::setsockopt(socket_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SshClient client;
  client.connection_ = std::make_shared<Connection>(socket_fd, config, std::move(handler));
  auto c = client.connection_;
  asio::co_spawn(c->strand, [c]() { return c->run(); }, asio::detached);
  return client;
}

// The OneShot answers only one wait, so this is meant to be awaited once.
asio::awaitable<std::expected<void, std::string>> SshClient::key_exchange_done() {
  if (!connection_) co_return std::unexpected(std::string(kDisconnected));
  auto c = connection_;
  co_return co_await c->kex_outcome.wait();
}

namespace {

// Runs `request` on the session task's strand with a reply that resumes the caller.
template <class T, class Request>
asio::awaitable<T> ask(std::shared_ptr<Connection> c, Request request) {
  // The request runs on the strand. Its reply resumes the caller on the caller's own executor,
  // through resumable.
  auto initiate = [c, request = std::move(request)](auto handler) mutable {
    auto reply = detail::resumable<T>(std::move(handler));
    asio::post(c->strand, [c, request = std::move(request), reply = std::move(reply)]() mutable {
      request(*c, std::move(reply));
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace

asio::awaitable<std::expected<bool, std::string>> SshClient::authenticate_password(std::string username,
                                                                                    std::string password) {
  using Result = std::expected<bool, std::string>;
  // A moved-from or reset client fails at once.
  if (!connection_) co_return std::unexpected(std::string(kChannelSendError));
  auto request = [username = std::move(username), password = std::move(password)](
                     Connection& c, std::function<void(Result)> reply) mutable {
    // A second request while one is pending is refused, and its password is wiped.
    if (c.ended || c.auth) {
      wipe(password);
      reply(std::unexpected(std::string(kChannelSendError)));
      return;
    }
    c.auth = Connection::AuthRequest{std::move(username), std::move(password), std::move(reply)};
    c.notify();
  };
  co_return co_await ask<Result>(connection_, std::move(request));
}

asio::awaitable<std::expected<void, std::string>> SshClient::open_session_channel() {
  using Result = std::expected<void, std::string>;
  if (!connection_) co_return std::unexpected(std::string(kChannelSendError));
  auto request = [](Connection& c, std::function<void(Result)> reply) {
    // c.channel is never set back to null, so only the first call can open a channel.
    if (c.ended || c.channel) {
      reply(std::unexpected(std::string(kChannelSendError)));
      return;
    }
    c.channel = ssh_channel_new(c.session);
    if (!c.channel) {
      reply(std::unexpected(c.library_error()));
      return;
    }
    // The channel counts as in use as soon as opening starts, so release_channel and can_end see
    // it.
    c.channel_in_use = true;
    c.incoming_ended = false;
    c.channel_open_reply = std::move(reply);
    c.notify();
  };
  co_return co_await ask<Result>(connection_, std::move(request));
}

asio::awaitable<std::expected<void, std::string>> SshClient::request_subsystem(std::string name) {
  using Result = std::expected<void, std::string>;
  if (!connection_) co_return std::unexpected(std::string(kChannelSendError));
  auto request = [name = std::move(name)](Connection& c, std::function<void(Result)> reply) mutable {
    // An ended connection gives the send error; a channel that is not open gives "Disconnected".
    if (c.ended || !c.channel_open) {
      reply(std::unexpected(std::string(c.ended ? kChannelSendError : kDisconnected)));
      return;
    }
    c.subsystem = std::move(name);
    c.subsystem_reply = std::move(reply);
    c.notify();
  };
  co_return co_await ask<Result>(connection_, std::move(request));
}

// Flushes queued data, sends end-of-file, and wakes the loop so it can end.
void SshClient::close_channel() {
  if (!connection_) return;
  auto c = connection_;
  asio::post(c->strand, [c] {
    c->release_channel();
    c->notify();
  });
}

ChannelIo SshClient::channel_io() {
  std::shared_ptr<Connection> c = connection_;
  ChannelIo stream;
  // Success means the bytes were queued; pump_channel sends them later.
  stream.write = [c](std::vector<std::uint8_t> bytes) -> asio::awaitable<std::expected<void, std::string>> {
    using Result = std::expected<void, std::string>;
    auto request = [bytes = std::move(bytes)](Connection& conn, std::function<void(Result)> reply) mutable {
      if (conn.ended || !conn.channel_in_use || !conn.channel_open) {
        reply(std::unexpected(std::string(kSendClosed)));
        return;
      }
      conn.outgoing.insert(conn.outgoing.end(), bytes.begin(), bytes.end());
      conn.notify();
      reply({});
    };
    return ask<Result>(c, std::move(request));
  };
  stream.read = [c]() -> asio::awaitable<std::vector<std::uint8_t>> {
    using Result = std::vector<std::uint8_t>;
    auto request = [](Connection& conn, std::function<void(Result)> reply) {
      // While one read is pending, another gets an empty vector at once.
      if (conn.reader) {  // one reader at a time
        reply({});
        return;
      }
      conn.reader = std::move(reply);
      conn.deliver();
    };
    return ask<Result>(c, request);
  };
  // Behaves like SshClient::close_channel on the same connection.
  stream.close = [c]() {
    asio::post(c->strand, [c] {
      c->release_channel();
      c->notify();
    });
  };
  return stream;
}

}  // namespace velcor::ssh

/*
 * Runs a scripted SFTP peer over a UNIX socket pair. The constructor hands one end to asio for the
 * client and starts a thread that reads length-prefixed packets from the other end. That thread
 * records each packet, wakes waiters, calls the handler and writes back the frames the handler
 * returns. The Reply builders encode big-endian integers and length-prefixed strings in the same
 * framing. channel() wraps the client socket as a ChannelIo whose writes a shared flag can make
 * fail. The destructor shuts the server end down so the reading thread stops before it is joined.
 */
#include "support/sftp_script_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace velcor::test {

namespace {

// Most significant byte first: put32(b, 5) appends 00 00 00 05.
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_str(Bytes& b, std::string_view s) {
  put32(b, static_cast<std::uint32_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
// Reads n bytes big-endian from pos and throws when fewer remain. For example, 00 00 01 02 gives
// 258.
std::uint64_t get_be(const Bytes& b, std::size_t pos, int n) {
  if (pos + static_cast<std::size_t>(n) > b.size()) throw std::runtime_error("short request");
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[pos + static_cast<std::size_t>(i)];
  return v;
}
// The length counts the type byte plus the payload, so a 4-byte payload gets length 5 and a 9-byte
// frame.
Bytes frame(std::uint8_t type, const Bytes& payload) {
  Bytes out;
  put32(out, static_cast<std::uint32_t>(payload.size() + 1));
  out.push_back(type);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes with_id(std::uint32_t id) {
  Bytes b;
  put32(b, id);
  return b;
}

bool write_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; the failure shows up as a
    // false return instead.
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
// Loops until exactly len bytes have arrived; end of stream or an error returns false, which ends
// serve().
bool read_all(int fd, std::uint8_t* out, std::size_t len) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::recv(fd, out + done, len - done, 0);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

asio::awaitable<std::expected<void, std::string>> socket_write(
    std::shared_ptr<asio::local::stream_protocol::socket> s, std::shared_ptr<std::atomic<bool>> fail, Bytes b) {
  // The flag is checked before any I/O, so after fail_writes() every write reports the
  // closed-channel error without touching the socket.
  if (fail->load() || !s->is_open()) co_return std::unexpected(std::string("SendError: channel closed"));
  asio::error_code ec;
  co_await asio::async_write(*s, asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(std::string("SendError: channel closed"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<Bytes> socket_read(std::shared_ptr<asio::local::stream_protocol::socket> s) {
  // An empty vector means end of stream. It comes back for a closed socket and for any read error,
  // EOF included.
  if (!s->is_open()) co_return Bytes{};
  Bytes b(64 * 1024);
  asio::error_code ec;
  std::size_t n = co_await s->async_read_some(asio::buffer(b), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Bytes{};
  b.resize(n);
  co_return b;
}

}  // namespace

// Walks the length-prefixed strings from the start of the body. For a body holding "abc" and then
// "x", n=1 skips 4+3 bytes and returns "x". A length running past the body throws.
std::string SftpRequest::string_at(std::size_t n) const {
  std::size_t pos = 0;
  for (std::size_t i = 0;; ++i) {
    const auto len = static_cast<std::size_t>(get_be(body, pos, 4));
    if (pos + 4 + len > body.size()) throw std::runtime_error("short string");
    if (i == n) return std::string(body.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                   body.begin() + static_cast<std::ptrdiff_t>(pos + 4 + len));
    pos += 4 + len;
  }
}

std::uint64_t SftpRequest::read_offset() const {
  // A READ body is the handle string, an 8-byte offset and a 4-byte length, so both readers skip 4
  // plus the handle length first.
  const auto len = static_cast<std::size_t>(get_be(body, 0, 4));
  return get_be(body, 4 + len, 8);
}

std::uint32_t SftpRequest::read_length() const {
  const auto len = static_cast<std::size_t>(get_be(body, 0, 4));
  return static_cast<std::uint32_t>(get_be(body, 4 + len + 8, 4));
}

Bytes Reply::version(const std::vector<std::pair<std::string, std::string>>& extensions) {
  Bytes p;
  // The version, 3, sits where an id would, followed by extension name and data pairs.
  put32(p, 3);
  for (const auto& [name, data] : extensions) {
    put_str(p, name);
    put_str(p, data);
  }
  return frame(2, p);
}

Bytes Reply::status(std::uint32_t id, std::uint32_t code, std::string_view message) {
  Bytes p = with_id(id);
  put32(p, code);
  put_str(p, message);
  put_str(p, "en");
  return frame(101, p);
}

Bytes Reply::handle(std::uint32_t id, std::string_view handle) {
  Bytes p = with_id(id);
  put_str(p, handle);
  return frame(102, p);
}

Bytes Reply::data(std::uint32_t id, std::string_view bytes) {
  Bytes p = with_id(id);
  put_str(p, bytes);
  return frame(103, p);
}

Bytes Reply::name(std::uint32_t id, const std::vector<Entry>& entries) {
  Bytes p = with_id(id);
  put32(p, static_cast<std::uint32_t>(entries.size()));
  for (const auto& e : entries) {
    put_str(p, e.name);
    put_str(p, "-rw-r--r--    1 u  u  0 Jan  1 00:00 " + e.name);
    // Sized entries set no owner bit (0x2), so uid and gid are skipped and the fields written must
    // match the flags exactly. Entries without a size carry only a permissions flag and a
    // directory mode.
    if (e.size) {
      // size, permissions and times, as servers send them
      put32(p, 0x1 | 0x4 | 0x8);
      put64(p, *e.size);
      put32(p, 0100644);
      put32(p, 0);
      put32(p, 0);
    } else {
      put32(p, 0x4);
      put32(p, 040755);
    }
  }
  return frame(104, p);
}

Bytes Reply::attrs(std::uint32_t id, std::optional<std::uint64_t> size, std::optional<std::uint32_t> permissions,
                   std::optional<std::uint32_t> mtime, std::uint32_t atime,
                   std::optional<std::pair<std::uint32_t, std::uint32_t>> owner) {
  Bytes p = with_id(id);
  // Fields follow in flag-bit order: size, owner, permissions, times. A set mtime also writes
  // atime just before it.
  put32(p, (size ? 0x1u : 0u) | (owner ? 0x2u : 0u) | (permissions ? 0x4u : 0u) | (mtime ? 0x8u : 0u));
  if (size) put64(p, *size);
  if (owner) {
    put32(p, owner->first);
    put32(p, owner->second);
  }
  if (permissions) put32(p, *permissions);
  if (mtime) {
    put32(p, atime);
    put32(p, *mtime);
  }
  return frame(105, p);
}

Bytes Reply::limits(std::uint32_t id, std::uint64_t packet, std::uint64_t read, std::uint64_t write,
                    std::uint64_t handles) {
  Bytes p = with_id(id);
  put64(p, packet);
  put64(p, read);
  put64(p, write);
  put64(p, handles);
  return frame(201, p);
}

Bytes Reply::raw(std::uint8_t type, std::uint32_t id, const Bytes& body) {
  Bytes p = with_id(id);
  p.insert(p.end(), body.begin(), body.end());
  return frame(type, p);
}

ScriptedSftpServer::ScriptedSftpServer(asio::any_io_executor executor, Handler handler)
    : handler_(std::move(handler)) {
  int fds[2];
  // One end stays a plain descriptor for the blocking server thread; the other is assigned to the
  // asio socket, which then owns it.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair failed");
  server_fd_ = fds[0];
  client_ = std::make_shared<asio::local::stream_protocol::socket>(executor);
  client_->assign(asio::local::stream_protocol(), fds[1]);
  thread_ = std::thread([this] { serve(); });
}

ScriptedSftpServer::~ScriptedSftpServer() {
  ::shutdown(server_fd_, SHUT_RDWR);
  thread_.join();
  ::close(server_fd_);
}

ssh::ChannelIo ScriptedSftpServer::channel() {
  ssh::ChannelIo io;
  auto s = client_;
  // The lambdas capture copies of the shared pointers, keeping the socket and the flag alive as
  // long as any copy of the returned ChannelIo.
  auto fail = fail_writes_;
  io.write = [s, fail](Bytes b) { return socket_write(s, fail, std::move(b)); };
  io.read = [s] { return socket_read(s); };
  io.close = [s] {
    asio::error_code ec;
    s->shutdown(asio::socket_base::shutdown_send, ec);
    s->close(ec);
  };
  return io;
}

std::vector<SftpRequest> ScriptedSftpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<SftpRequest> ScriptedSftpServer::wait_for_requests(std::size_t n) {
  std::unique_lock lock(mutex_);
  // Returns at n requests, at the end of the server loop, or after 5 s, whichever comes first;
  // callers must check the size.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return requests_.size() >= n || eof_; });
  return requests_;
}

bool ScriptedSftpServer::wait_for_eof() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return eof_; });
}

void ScriptedSftpServer::serve() {
  for (;;) {
    std::uint8_t head[4];
    if (!read_all(server_fd_, head, 4)) break;
    const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                              (std::uint32_t{head[2]} << 8) | head[3];
    Bytes body(len);
    // A length under 5 cannot hold the type byte and the 4-byte id, so it ends the loop like a
    // failed read.
    if (len < 5 || !read_all(server_fd_, body.data(), len)) break;
    SftpRequest req;
    req.type = body[0];
    req.id = static_cast<std::uint32_t>(get_be(body, 1, 4));
    req.body.assign(body.begin() + 5, body.end());
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      changed_.notify_all();
    }
    Action action = handler_(req);
    // Write failures are ignored. A hang-up shuts the socket only after every frame is sent, so
    // the client reads the frames and then end of stream.
    for (const auto& f : action.frames) write_all(server_fd_, f);
    if (action.hang_up) {
      ::shutdown(server_fd_, SHUT_RDWR);
      break;
    }
  }
  // Reached on client close, a short frame, a hang-up or the destructor's shutdown; setting eof_
  // lets wait_for_eof return true.
  std::lock_guard lock(mutex_);
  eof_ = true;
  changed_.notify_all();
}

}  // namespace velcor::test

/*
 * Serves held bytes over HTTP on a loopback port the system picks, from a thread of its own that
 * runs one io_context. start makes the path secret, binds and listens, then starts the thread;
 * accept_pending takes connections in batches and under a cap, and each Connection reads request
 * heads, has read_head judge them and writes one answer at a time, keeping the connection only for
 * a 200 that asks to. Sockets, timers and the connection set are touched only on that thread; the
 * counters are atomic so other threads can read them. The destructor posts shut there and joins
 * the thread.
 */
#include "platform/core/loopback_port.hpp"

#include "lib/text.hpp"
#include "platform/core/os_error.hpp"

#include <asio.hpp>
#include <openssl/crypto.h>

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace velcor::platform {

using asio::ip::tcp;

// 16 bytes from getrandom, retried on EINTR and read on after a short return, written as 32
// lowercase hex digits with a hyphen before the fifth, seventh, ninth and eleventh byte: groups of
// 8-4-4-4-12, 36 characters.
std::expected<std::string, std::string> random_path_secret() {
  std::array<unsigned char, 16> random{};
  std::size_t got = 0;
  while (got < random.size()) {
    const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(last_os_error_text());
    got += static_cast<std::size_t>(n);
  }
  constexpr std::string_view digits = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < random.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += digits[random[i] >> 4];
    text += digits[random[i] & 15];
  }
  return text;
}

// True when text starts with "/", the secret, then "/": a 36-character secret needs at least 38
// characters, and an empty secret never matches. CRYPTO_memcmp takes the same time wherever the
// bytes differ.
bool under_secret(std::string_view text, std::string_view secret) {
  const std::size_t n = secret.size();
  if (n == 0 || text.size() < n + 2 || text[0] != '/' || text[n + 1] != '/') return false;
  return CRYPTO_memcmp(text.data() + 1, secret.data(), n) == 0;
}

namespace {

struct Connection;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// What the head of one request asks, as far as this port cares.
struct Asked {
  int status = 400;  // anything but 200: refused, and the connection closed
  std::optional<HeldRequest> held;
  bool keep_alive = false;
};

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Bad Request";
  }
}

}  // namespace

struct LoopbackPort::State {
  // First, so that it goes last: the sockets and timers below belong to it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer backoff{io};
  std::shared_ptr<HeldAnswers> held;
  std::string allow_origin;
  std::string secret;
  std::string base_url;
  LoopbackPortLimits limits;
  std::uint16_t port = 0;
  // The next wait after a failed accept: reset to 10 ms by a successful one, doubled by each
  // failure up to limits.accept_backoff.
  std::chrono::milliseconds next_backoff{10};
  std::set<Connection*> connections;  // the port's thread only
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> failed{0};
  std::thread thread;

  Asked read_head(std::string_view head) const;
  void wait_for_accept();
  void accept_pending();
  void shut();
};

namespace {

struct Connection : std::enable_shared_from_this<Connection> {
  LoopbackPort::State& port;
  tcp::socket socket;
  asio::steady_timer deadline;
  std::array<char, 4096> chunk{};
  std::string in;  // received and not yet taken as a request
  std::string head_out;
  bool ended = false;

  // Each connection registers itself and counts as open from construction; end gives the count
  // back once, whichever path calls it first.
  Connection(LoopbackPort::State& p, tcp::socket s) : port(p), socket(std::move(s)), deadline(p.io) {
    port.connections.insert(this);
    ++port.open;
  }
  ~Connection() {
    end();
    port.connections.erase(this);
  }

  void end() {
    if (ended) return;
    ended = true;
    asio::error_code ignored;
    socket.close(ignored);
    deadline.cancel();
    --port.open;
  }

  // Past `after` the connection is closed, whatever it waits on.
  void arm(std::chrono::milliseconds after) {
    // expires_after cancels the wait of an earlier arm, whose handler sees an error and returns,
    // so only the latest deadline counts. The weak pointer lets a pending deadline not keep the
    // connection alive.
    deadline.expires_after(after);
    deadline.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->end();
    });
  }

  void start() {
    // The first head must arrive whole within request_time, however many reads it takes.
    arm(port.limits.request_time);
    next_request();
  }

  void next_request() {
    if (ended) return;
    // A complete head is taken out of in; bytes after it stay as the start of the next request,
    // since read_head lets no request have a body.
    if (const auto end_of_head = in.find("\r\n\r\n"); end_of_head != std::string::npos) {
      const Asked asked = port.read_head(std::string_view(in).substr(0, end_of_head + 4));
      in.erase(0, end_of_head + 4);
      return answer(asked);
    }
    if (in.size() >= port.limits.head_bytes) return answer(Asked{431, std::nullopt, false});
    // Reads are clipped so in never passes head_bytes: with 8192 allowed and 6000 bytes held, room
    // is min(4096, 2192) = 2192.
    const std::size_t room = std::min(chunk.size(), port.limits.head_bytes - in.size());
    socket.async_read_some(asio::buffer(chunk.data(), room),
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                             if (ec) return self->end();
                             self->in.append(self->chunk.data(), n);
                             self->next_request();
                           });
  }

  void answer(Asked asked) {
    std::optional<HeldSlice> slice;
    if (asked.status == 200) {
      // A slice the held answers cannot give turns the 200 into a 404.
      slice = port.held->slice(asked.held->id, asked.held->index, HeldRoad::port);
      if (!slice) asked.status = 404;
    }
    const bool keep_alive = asked.status == 200 && asked.keep_alive;
    head_out = "HTTP/1.1 " + std::to_string(asked.status) + " " + reason_of(asked.status) + "\r\n";
    if (slice) head_out += "Content-Type: application/octet-stream\r\n";
    head_out += "Content-Length: " + std::to_string(slice ? slice->length : 0) + "\r\n";
    head_out += "Access-Control-Allow-Origin: " + port.allow_origin + "\r\n";
    head_out += "Cache-Control: no-store\r\n";
    if (asked.status == 405) head_out += "Allow: GET\r\n";
    head_out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    arm(port.limits.answer_time);
    std::array<asio::const_buffer, 2> out{asio::buffer(head_out),
                                          slice ? asio::buffer(slice->view().data(), slice->length)
                                                : asio::const_buffer()};
    // The slice's own reference keeps its bytes until they are written.
    asio::async_write(socket, out,
                      [self = shared_from_this(), slice, keep_alive](const asio::error_code& ec, std::size_t) {
                        if (ec) return self->end();
                        if (slice) self->port.held->note_sent(slice->length);
                        if (!keep_alive) {
                          asio::error_code ignored;
                          self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                          return self->end();
                        }
                        self->arm(self->port.limits.request_time);
                        self->next_request();
                      });
  }
};

}  // namespace

// Refused before any body is read: anything but a GET, a GET that says it has
// a body, and any path not under the secret.
Asked LoopbackPort::State::read_head(std::string_view head) const {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // The request line needs exactly two spaces: "GET /a HTTP/1.1" passes; "GET /a b HTTP/1.1" has
  // three and gets 400.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) return {400};
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return {400};
  if (method != "GET") return {405};

  // HTTP/1.1 keeps the connection unless a Connection: close header says otherwise; HTTP/1.0 never
  // does, since no header turns keeping on.
  bool keep_alive = version == "HTTP/1.1";
  std::string_view rest = head.substr(line_end + 2);
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return {400};
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim_blanks(field.substr(colon + 1));
    if (iequals(name, "Transfer-Encoding")) return {400};
    // Any Transfer-Encoding, or a Content-Length other than exactly "0", refuses the request, so
    // no body follows an accepted head.
    if (iequals(name, "Content-Length") && value != "0") return {400};
    if (iequals(name, "Connection") && iequals(value, "close")) keep_alive = false;
  }

  // A wrong secret answers 404, the same as an unknown path; the held path is what follows the
  // secret.
  if (!under_secret(target, secret)) return {404};
  const std::string_view path = target.substr(secret.size() + 1);
  if (!path.starts_with(kHeldBytesPath)) return {404};
  auto held_request = parse_held_request(path.substr(kHeldBytesPath.size()));
  // Keeping and ending an answer are the app scheme's: only the page reaches it.
  if (!held_request || held_request->kind != HeldRequest::Kind::slice) return {404};
  return {200, held_request, keep_alive};
}

// Waits only for readiness; the accepts themselves are made by accept4 in accept_pending, with
// close-on-exec and non-blocking set.
void LoopbackPort::State::wait_for_accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const asio::error_code& ec) {
    if (ec) return;  // closed
    accept_pending();
  });
}

// A failed accept (out of descriptors, of memory) waits a little and accepts
// again: the connection stays in the queue meanwhile. A flood of connections
// is taken a batch at a time, so the page's own go on between batches.
void LoopbackPort::State::accept_pending() {
  for (int taken = 0;; ++taken) {
    // 64 per batch; the next batch is posted behind the handlers already queued.
    if (taken == 64) return asio::post(io, [this] { accept_pending(); });
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      next_backoff = std::chrono::milliseconds(10);
      if (open.load() >= limits.connections) {
        ::close(fd);
        continue;
      }
      asio::error_code ec;
      tcp::socket socket(io);
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      std::make_shared<Connection>(*this, std::move(socket))->start();
      continue;
    }
    const int error = errno;
    // An empty queue goes back to waiting; EINTR and the failures of a single pending connection
    // are retried at once.
    if (error == EAGAIN || error == EWOULDBLOCK) return wait_for_accept();
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (!acceptor.is_open()) return;
    ++failed;
    backoff.expires_after(next_backoff);
    // With a 1000 ms cap the waits go 10, 20, 40, 80, 160, 320, 640, then 1000 ms.
    next_backoff = std::min(next_backoff * 2, limits.accept_backoff);
    backoff.async_wait([this](const asio::error_code& ec) {
      if (!ec) accept_pending();
    });
    return;
  }
}

// Runs on the port's thread: closing the acceptor, cancelling the backoff and ending every
// connection make their pending waits finish with errors, so io.run returns once nothing is left.
void LoopbackPort::State::shut() {
  asio::error_code ignored;
  acceptor.close(ignored);
  backoff.cancel();
  for (Connection* connection : std::vector<Connection*>(connections.begin(), connections.end())) connection->end();
}

LoopbackPort::LoopbackPort(std::unique_ptr<State> state) : state_(std::move(state)) {}

LoopbackPort::~LoopbackPort() {
  // shut is posted, not called, because the connection set and sockets belong to the port's
  // thread; the join waits for io.run to return.
  asio::post(state_->io, [state = state_.get()] { state->shut(); });
  if (state_->thread.joinable()) state_->thread.join();
}

std::expected<std::unique_ptr<LoopbackPort>, std::string> LoopbackPort::start(std::shared_ptr<HeldAnswers> held,
                                                                              std::string allow_origin,
                                                                              LoopbackPortLimits limits) {
  auto secret = random_path_secret();
  if (!secret) return std::unexpected("no secret for the loopback port: " + secret.error());
  auto state = std::make_unique<State>();
  state->held = std::move(held);
  state->allow_origin = std::move(allow_origin);
  state->secret = std::move(*secret);
  state->limits = limits;

  // The socket is made by hand to get close-on-exec and non-blocking; until assign succeeds the
  // acceptor does not own it, so a failure closes it here.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(last_os_error_text());
  asio::error_code ec;
  state->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec.message());
  }
  state->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(ec.message());
  state->base_url =
      "http://127.0.0.1:" + std::to_string(state->port) + "/" + state->secret + std::string(kHeldBytesPath);

  // The first wait is queued before the thread starts, so io.run has work and does not return at
  // once.
  state->wait_for_accept();
  state->thread = std::thread([io = &state->io] { io->run(); });
  return std::unique_ptr<LoopbackPort>(new LoopbackPort(std::move(state)));
}

std::uint16_t LoopbackPort::port() const { return state_->port; }
const std::string& LoopbackPort::base_url() const { return state_->base_url; }
std::size_t LoopbackPort::open_connections() const { return state_->open.load(); }
std::size_t LoopbackPort::failed_accepts() const { return state_->failed.load(); }

}  // namespace velcor::platform

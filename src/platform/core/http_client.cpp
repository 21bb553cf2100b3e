/*
 * Runs one HTTPS POST through curl's multi socket interface on an asio strand, so no thread waits
 * on the network. http_post checks the headers and hands a Transfer the request with a callback
 * that posts the result to the caller's executor. begin sets curl up; curl then names sockets to
 * watch through on_socket and its next timeout through on_timer, arm waits on them, and each
 * readiness or timeout drives act, which lets curl work and looks for the transfer's end. complete
 * turns curl's result into a reply or an error, and finish delivers it once and frees the curl
 * handles.
 */
#include "platform/core/http_client.hpp"

#include "lib/text.hpp"
#include "platform/core/environment.hpp"

#include <asio.hpp>
#include <curl/curl.h>
#include <poll.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace velcor::platform {
namespace {

using Result = std::expected<HttpReply, std::string>;
using Strand = asio::strand<asio::any_io_executor>;

// curl_global_init must run once per process before any handle is made; call_once makes concurrent
// first calls wait for the one that runs it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// True for an HTTP token character: a visible ASCII byte that is not a separator. "X-Key" passes;
// "X Key" fails on the space, which is 0x20.
bool token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Names must be non-empty tokens; values may hold tab and bytes from 0x80 up but no other control
// byte, so CR or LF cannot end the line early. The text names the header, never its value.
std::optional<std::string> header_fault(const std::pair<std::string, std::string>& h) {
  if (h.first.empty()) return "empty HTTP header name";
  for (unsigned char c : h.first) {
    if (!token_char(c)) return "invalid HTTP header name";
  }
  for (unsigned char c : h.second) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return "invalid HTTP header value for " + h.first;
  }
  return std::nullopt;
}

struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A socket that curl asked us to watch. The descriptor is only borrowed: curl
// owns and closes the socket, after telling us to forget it.
struct Watch {
  explicit Watch(const Strand& strand) : descriptor(strand) {}
  asio::posix::stream_descriptor descriptor;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT
  bool reading = false;
  bool writing = false;
  bool active = true;

  // Marks the watch dead so pending handlers ignore their completion, cancels its waits, and
  // release() gives the descriptor back without closing it.
  void forget() {
    active = false;
    asio::error_code ignored;
    descriptor.cancel(ignored);
    descriptor.release();
  }
};

// One request from start to answer. Every curl call and every callback runs on
// `strand`; the handlers of pending waits hold the transfer alive.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(asio::any_io_executor executor, HttpRequest request, std::function<void(Result)> done)
      : strand_(asio::make_strand(executor)), timer_(strand_), request_(std::move(request)), done_(std::move(done)) {}

  // cleanup runs before the members go, so curl is gone before request_, whose URL and body it
  // points at, and error_.
  ~Transfer() { cleanup(); }

  void start() {
    // begin runs on the strand rather than in the caller's thread, and the posted handler keeps
    // the Transfer alive until it does.
    asio::post(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  Strand strand_;
  asio::steady_timer timer_;
  HttpRequest request_;
  std::function<void(Result)> done_;

  std::unique_ptr<CURLM, MultiFree> multi_;
  std::unique_ptr<CURL, EasyFree> easy_;
  std::unique_ptr<curl_slist, ListFree> headers_;
  char error_[CURL_ERROR_SIZE] = {};
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  bool finished_ = false;

  HttpReply reply_;
  bool final_headers_ = false;  // a status of 200 or more and its headers are in
  long block_status_ = 0;

  void begin() {
    {
      std::shared_lock env(environment_lock());
      global_init();
    }
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) return finish(std::unexpected(std::string("cannot create the HTTP client")));
    std::vector<std::string> lines;
    for (const auto& [name, value] : request_.headers) lines.push_back(name + ": " + value);
    // curl's own habit, not the caller's: no "Expect: 100-continue" round trip.
    lines.emplace_back("Expect:");
    for (const std::string& line : lines) {
      // curl_slist_append returns the list's head, or null leaving the old list as it was;
      // releasing and resetting keeps headers_ owning exactly the current list, and on failure the
      // old one is left to cleanup.
      curl_slist* head = curl_slist_append(headers_.get(), line.c_str());
      if (!head) return finish(std::unexpected(std::string("out of memory")));
      (void)headers_.release();  // the same list, one entry longer
      headers_.reset(head);
    }
    CURL* easy = easy_.get();
    CURLM* multi = multi_.get();

    curl_easy_setopt(easy, CURLOPT_URL, request_.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // curl keeps this pointer without copying the body, so request_ must stay put until the easy
    // handle is freed.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers_.get());
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request_.ca_file.c_str());
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);

    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Transfer::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);

    CURLMcode added;
    {
      std::shared_lock env(environment_lock());
      // Adding the handle makes curl ask for its first timeout through on_timer; when that timer
      // fires, act starts the connection.
      added = curl_multi_add_handle(multi, easy);
    }
    if (added != CURLM_OK) return finish(std::unexpected(std::string(curl_multi_strerror(added))));
  }

  // ---- curl's callbacks (always inside a curl call on the strand) ----

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->reply_.body.append(data, size * n);
    return size * n;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new block: the status so far and any Content-Type are dropped, so an
    // interim block leaves nothing behind.
    if (line.substr(0, 5) == "HTTP/") {
      // A new header block: an interim response or the final one.
      self->block_status_ = 0;
      self->reply_.content_type.reset();
      auto space = line.find(' ');
      if (space != std::string_view::npos) {
        long code = 0;
        // The digits after the first space: "HTTP/1.1 204 No Content" gives 204, "HTTP/2 200"
        // gives 200; no digits leave 0.
        for (std::size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          code = code * 10 + (line[i] - '0');
        }
        self->block_status_ = code;
      }
    } else if (line.empty()) {
      // The blank line ends the block; a 100 or 103 block stays below 200 and is skipped, and the
      // next status line starts over.
      if (self->block_status_ >= 200) {
        self->final_headers_ = true;
        self->reply_.status = self->block_status_;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && !self->reply_.content_type) {
      if (ascii_lower(line.substr(0, colon)) == "content-type") {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        self->reply_.content_type = std::string(value);
      }
    }
    return size * n;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Transfer*>(user);
    auto it = self->watches_.find(fd);
    // A removed socket is forgotten even after finish; any other request is ignored once finished,
    // so no new wait starts.
    if (what == CURL_POLL_REMOVE) {
      if (it != self->watches_.end()) {
        it->second->forget();
        self->watches_.erase(it);
      }
      return 0;
    }
    if (self->finished_) return 0;
    if (it == self->watches_.end()) {
      auto w = std::make_shared<Watch>(self->strand_);
      asio::error_code ec;
      w->descriptor.assign(fd, ec);
      if (ec) return -1;  // curl fails the transfer
      it = self->watches_.emplace(fd, std::move(w)).first;
    }
    it->second->wanted = what;
    self->arm(fd, it->second);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Transfer*>(user);
    // A negative timeout means curl wants no timer; otherwise expires_after cancels the previous
    // wait, whose handler then sees an error and returns.
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self = self->shared_from_this()](const asio::error_code& ec) {
      if (ec || self->finished_) return;
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // ---- waiting ----

  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& w) {
    auto self = shared_from_this();
    // The reading and writing flags keep one wait per direction; each handler clears its flag
    // first so a later arm can start a new one.
    if ((w->wanted & CURL_POLL_IN) && !w->reading) {
      w->reading = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_read, [self, w, fd](const asio::error_code& ec) {
        w->reading = false;
        if (!w->active || self->finished_ || ec == asio::error::operation_aborted) return;
        self->act(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
      });
    }
    if ((w->wanted & CURL_POLL_OUT) && !w->writing) {
      w->writing = true;
      w->descriptor.async_wait(asio::posix::descriptor_base::wait_write, [self, w, fd](const asio::error_code& ec) {
        w->writing = false;
        if (!w->active || self->finished_ || ec == asio::error::operation_aborted) return;
        self->act(fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
      });
    }
    // The runtime's waits fire on changes; what is ready already is found here.
    asio::post(strand_, [self, w, fd] {
      if (w->active && !self->finished_) self->act_if_ready(fd, *w);
    });
  }

  void act_if_ready(curl_socket_t fd, const Watch& w) {
    pollfd p{fd, 0, 0};
    if (w.wanted & CURL_POLL_IN) p.events |= POLLIN;
    if (w.wanted & CURL_POLL_OUT) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) <= 0) return;
    int flags = 0;
    if (p.revents & POLLIN) flags |= CURL_CSELECT_IN;
    if (p.revents & POLLOUT) flags |= CURL_CSELECT_OUT;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) flags |= CURL_CSELECT_ERR;
    if (flags) act(fd, flags);
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    CURLMcode rc;
    {
      // curl reads the proxy variables of the environment in here.
      std::shared_lock env(environment_lock());
      rc = curl_multi_socket_action(multi_.get(), fd, flags, &running);
    }
    if (rc != CURLM_OK) return finish(std::unexpected(std::string(curl_multi_strerror(rc))));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) return complete(msg->data.result);
    }
    if (fd != CURL_SOCKET_TIMEOUT) {
      // A wait that fired is spent: wait again for what curl still wants.
      auto it = watches_.find(fd);
      // curl may have removed the socket during the action, so it is looked up again instead of
      // reusing the old watch.
      if (it != watches_.end()) arm(fd, it->second);
    }
  }

  std::string describe(CURLcode code) const {
    return error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(code));
  }

  void complete(CURLcode code) {
    if (code == CURLE_OK) {
      if (!final_headers_) {  // cannot happen with a whole reply; keep the answer honest
        return finish(std::unexpected(std::string("no response from the server")));
      }
      return finish(std::move(reply_));
    }
    // A failure after the final headers still returns the status and headers, with the failure in
    // body_error; before them it is an error.
    if (final_headers_) {
      reply_.body_error = describe(code);
      return finish(std::move(reply_));
    }
    finish(std::unexpected(describe(code)));
  }

  void finish(Result result) {
    if (finished_) return;
    finished_ = true;
    cleanup();
    auto done = std::move(done_);
    done(std::move(result));
  }

  void cleanup() {
    timer_.cancel();
    // The easy handle is taken out of the multi handle before either is freed; any watch curl did
    // not remove is then released, not closed.
    if (multi_ && easy_) curl_multi_remove_handle(multi_.get(), easy_.get());
    easy_.reset();
    multi_.reset();  // closes the connection
    headers_.reset();
    for (auto& [fd, w] : watches_) w->forget();
    watches_.clear();
  }
};

}  // namespace

asio::awaitable<std::expected<HttpReply, std::string>> http_post(HttpRequest request) {
  auto initiate = [](auto handler, HttpRequest request) {
    auto executor = asio::get_associated_executor(handler);
    for (const auto& h : request.headers) {
      if (auto fault = header_fault(h)) {
        // Even a refused header completes through post, never inside the initiation, and no
        // Transfer or socket is made.
        asio::post(executor, [handler = std::move(handler), fault = std::move(*fault)]() mutable {
          std::move(handler)(Result(std::unexpect, fault));
        });
        return;
      }
    }
    // The handler is move-only and std::function needs a copyable callable, so it is shared
    // through a pointer and invoked once.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    auto done = [shared, executor](Result result) {
      asio::post(executor, [shared, result = std::move(result)]() mutable { std::move(*shared)(std::move(result)); });
    };
    auto transfer = std::make_shared<Transfer>(asio::any_io_executor(executor), std::move(request), std::move(done));
    transfer->start();
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(initiate, asio::use_awaitable,
                                                                            std::move(request));
}

}  // namespace velcor::platform

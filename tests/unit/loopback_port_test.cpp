// The loopback port as another local program would use it: raw connections
// from a process of their own, which knows the port and maybe the secret.
// Whatever they send is refused or closed before any body is read, the port's
// process does not grow, and the page's slices are served all the same.

#include "platform/core/loopback_port.hpp"
#include "platform/core/port_proxy.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace velcor::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kOrigin = "app://localhost";

// ---- a client in a process of its own: system calls and fixed buffers only -----

struct Outcome {
  int status = 0;           // of the last answer read; 0 when none came
  bool closed = false;      // the port closed the connection (or reset it)
  long long sent = 0;       // bytes of the request sent before the port stopped taking them
  long long body = 0;       // bytes of answers' bodies read
  std::uint64_t hash = 0;   // FNV-1a of those bytes
  char head[512] = {};      // the first answer's head
};

std::uint64_t fnv(std::uint64_t hash, const unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
  return hash;
}
constexpr std::uint64_t kFnvStart = 14695981039346656037ull;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

// Waits up to a minute for bytes or the end; a healthy port answers at once.
long receive(int fd, char* into, std::size_t room) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 60000) <= 0) return -2;
  const long n = ::recv(fd, into, room, 0);
  return n < 0 ? 0 : n;  // a reset counts as the end
}

bool send_all(int fd, const char* data, std::size_t n, long long& sent) {
  while (n > 0) {
    const long k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    sent += k;
    data += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// Reads one answer (head, then Content-Length bytes of body) into `outcome`.
bool read_answer(int fd, Outcome& outcome) {
  static char buffer[1 << 16];
  std::size_t have = 0;
  const char* end_of_head = nullptr;
  while (!end_of_head) {
    const long n = receive(fd, buffer + have, sizeof buffer - have);
    if (n <= 0) {
      outcome.closed = n == 0;
      return false;
    }
    have += static_cast<std::size_t>(n);
    end_of_head = static_cast<const char*>(memmem(buffer, have, "\r\n\r\n", 4));
  }
  const std::size_t head_size = static_cast<std::size_t>(end_of_head + 4 - buffer);
  if (outcome.head[0] == 0) std::memcpy(outcome.head, buffer, std::min(head_size, sizeof outcome.head - 1));
  outcome.status = std::atoi(buffer + 9);
  const char* length_at = static_cast<const char*>(memmem(buffer, head_size, "Content-Length: ", 16));
  long long left = length_at ? std::atoll(length_at + 16) : 0;
  std::size_t extra = have - head_size;
  std::memmove(buffer, buffer + head_size, extra);
  for (;;) {
    const std::size_t take = std::min<std::size_t>(extra, static_cast<std::size_t>(left));
    outcome.hash = fnv(outcome.hash, reinterpret_cast<unsigned char*>(buffer), take);
    outcome.body += static_cast<long long>(take);
    left -= static_cast<long long>(take);
    if (left == 0) return true;
    const long n = receive(fd, buffer, std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(left)));
    if (n <= 0) {
      outcome.closed = n == 0;
      return false;
    }
    extra = static_cast<std::size_t>(n);
  }
}

// Sends `request` and then `body_bytes` of filler, and reads what comes back
// until the port closes the connection.
Outcome exchange(std::uint16_t port, const char* request, long long body_bytes = 0) {
  static char filler[1 << 20];
  Outcome outcome;
  outcome.hash = kFnvStart;
  const int fd = connect_to(port);
  if (fd < 0) return outcome;
  if (send_all(fd, request, std::strlen(request), outcome.sent)) {
    while (outcome.sent < body_bytes &&
           send_all(fd, filler, std::min<long long>(sizeof filler, body_bytes - outcome.sent), outcome.sent)) {
    }
  }
  while (read_answer(fd, outcome)) {
  }
  ::close(fd);
  return outcome;
}

// Runs `client` in a child process and gives back its outcome.
template <class Client>
Outcome in_other_process(Client client) {
  int out[2];
  if (::pipe(out) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    const Outcome outcome = client();
    (void)!::write(out[1], &outcome, sizeof outcome);
    ::_exit(0);
  }
  ::close(out[1]);
  Outcome outcome;
  std::size_t got = 0;
  while (got < sizeof outcome) {
    const long n = ::read(out[0], reinterpret_cast<char*>(&outcome) + got, sizeof outcome - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, sizeof outcome) << "the client process ended without an outcome";
  return outcome;
}

// A child that opens `count` connections (when told to, if `on_go`), says so,
// holds them until its pipe closes, then closes them.
struct Holder {
  pid_t pid = -1;
  int release = -1;
  int ready = -1;

  Holder(std::uint16_t port, int count, const char* send_first = "", bool on_go = false) {
    int ready_pipe[2];
    int hold[2];
    if (::pipe(ready_pipe) != 0 || ::pipe(hold) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready_pipe[0]);
      ::close(hold[1]);
      // Its parent may have lowered its own limit of open files.
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
      char c;
      if (on_go) (void)!::read(hold[0], &c, 1);
      static int fds[4096];
      for (int i = 0; i < count && i < 4096; ++i) {
        fds[i] = connect_to(port);
        long long sent = 0;
        if (fds[i] >= 0) send_all(fds[i], send_first, std::strlen(send_first), sent);
      }
      (void)!::write(ready_pipe[1], "R", 1);
      (void)!::read(hold[0], &c, 1);
      for (int i = 0; i < count && i < 4096; ++i) ::close(fds[i]);
      ::_exit(0);
    }
    ::close(ready_pipe[1]);
    ::close(hold[0]);
    release = hold[1];
    ready = ready_pipe[0];
    if (!on_go) wait_ready();
  }
  // Needs no descriptor of its own.
  void go() {
    (void)!::write(release, "G", 1);
    wait_ready();
  }
  void wait_ready() {
    char c = 0;
    (void)!::read(ready, &c, 1);
  }
  void let_go() {
    if (release >= 0) ::close(release);
    release = -1;
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    pid = -1;
    if (ready >= 0) ::close(ready);
    ready = -1;
  }
  ~Holder() { let_go(); }
};

// ---- the port's side ----------------------------------------------------------

long resident_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Waits for a condition the port reaches on its own thread.
template <class Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Port {
  std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>();
  std::unique_ptr<LoopbackPort> port;

  explicit Port(LoopbackPortLimits limits = {}) {
    auto started = LoopbackPort::start(held, std::string(kOrigin), limits);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    if (started) port = std::move(*started);
  }
  std::uint16_t number() const { return port->port(); }
  // "/SECRET/__bytes/"
  std::string path() const {
    const std::string& url = port->base_url();
    return url.substr(url.find('/', std::strlen("http://")));
  }
  std::string get(const std::string& target, const std::string& extra = "Connection: close\r\n") const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
  }
};

TEST(LoopbackPortTest, SecretIs128RandomBitsInTheShapeOfAUuidAndIsComparedWhole) {
  auto a = random_path_secret();
  auto b = random_path_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_NE(*a, *b);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ((*a)[i], '-') << *a;

  const std::string secret = *a;
  struct Case {
    std::string text;
    bool under;
  };
  const Case cases[] = {
      {"/" + secret + "/__bytes/1/0", true},
      {"/" + secret + "/", true},
      {"/" + secret, false},
      {"/" + secret + "x/__bytes/1/0", false},
      {"/" + secret.substr(0, 35) + "/__bytes/1/0", false},
      {"/" + secret.substr(0, 35) + "0/__bytes/1/0", secret.back() == '0'},
      {"//" + secret + "/__bytes/1/0", false},
      {"/__bytes/1/0", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(under_secret(c.text, secret), c.under) << c.text;
  EXPECT_FALSE(under_secret("//", ""));
}

TEST(LoopbackPortTest, RefusesOrClosesWhatAnotherProcessSendsKeepsItsMemoryFlatThenServesALargeAnswer) {
  LoopbackPortLimits limits;
  limits.request_time = 600s;  // however slowly the other process sends
  Port port(limits);
  ASSERT_TRUE(port.port);
  const std::uint16_t number = port.number();
  const std::string secret_path = port.path();
  const std::string other_secret = "/00000000-0000-0000-0000-000000000000/__bytes/";
  // An answer the page fetches meanwhile: the others know its id, maybe even the secret.
  const auto id = port.held->hold(std::make_shared<std::vector<std::uint8_t>>(3u << 20, 7));
  const std::string slice = secret_path + std::to_string(id) + "/0";
  const long before_kb = resident_kb();

  struct Case {
    const char* what;
    std::string request;
    long long body;
    int status;  // 0: closed without an answer (or reset before it was read)
  };
  const Case cases[] = {
      {"a 300 MB POST under the secret",
       "POST " + slice + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 314572800\r\n\r\n", 300ll << 20, -1},
      {"a 300 MB PUT without the secret", "PUT /x HTTP/1.1\r\nContent-Length: 314572800\r\n\r\n", 300ll << 20, -1},
      {"a GET with a body", "GET " + slice + " HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n", 5000000, -1},
      {"a GET with a chunked body", "GET " + slice + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, 400},
      {"a HEAD", "HEAD " + slice + " HTTP/1.1\r\n\r\n", 0, 405},
      {"an OPTIONS", "OPTIONS " + slice + " HTTP/1.1\r\nOrigin: http://evil\r\n\r\n", 0, 405},
      {"no secret", port.get("/__bytes/" + std::to_string(id) + "/0"), 0, 404},
      {"another secret", port.get(other_secret + std::to_string(id) + "/0"), 0, 404},
      {"a traversal", port.get(secret_path + "../" + std::to_string(id) + "/0"), 0, 404},
      {"keep on the port", port.get(secret_path + std::to_string(id) + "/keep"), 0, 404},
      {"drop on the port", port.get(secret_path + std::to_string(id) + "/drop"), 0, 404},
      {"an absolute target", port.get("http://127.0.0.1" + slice), 0, 404},
      {"a head of 64 KiB", port.get(slice, "X-Filler: " + std::string(64 << 10, 'a') + "\r\n"), 0, -1},
      {"not HTTP", "HELLO\r\n\r\n", 0, 400},
  };
  for (const Case& c : cases) {
    const Outcome got = in_other_process([&] { return exchange(number, c.request.c_str(), c.body); });
    EXPECT_TRUE(got.closed) << c.what;
    EXPECT_EQ(got.body, 0) << c.what;
    // Refused before its body: what was sent is what the kernel took in, not the body.
    if (c.body > 0) {
      EXPECT_LT(got.sent, 64ll << 20) << c.what;
      std::printf("%s: refused after %lld of its %lld bytes were sent\n", c.what, got.sent,
                  static_cast<long long>(c.request.size()) + c.body);
    }
    if (c.status >= 0) EXPECT_EQ(got.status, c.status) << c.what << ": " << got.head;
    if (c.status > 0) EXPECT_NE(std::strstr(got.head, "Access-Control-Allow-Origin: app://localhost\r\n"), nullptr) << c.what;
  }
  const long after_kb = resident_kb();
  std::printf("the port's process: %ld KB resident before the %zu requests, %ld KB after\n", before_kb,
              std::size(cases), after_kb);
  EXPECT_LT(after_kb - before_kb, 16 * 1024) << "the port's process grew";

  // A request that never ends its head is closed by a port that waits a moment for it.
  Port quick(LoopbackPortLimits{.request_time = 200ms});
  ASSERT_TRUE(quick.port);
  const std::string unfinished = "GET " + quick.path() + std::to_string(id) + "/0 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const Outcome cut = in_other_process([&] { return exchange(quick.number(), unfinished.c_str()); });
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.status, 0) << cut.head;
  EXPECT_EQ(port.held->count(), 1u) << "nothing of the answer was taken or dropped";
  ASSERT_TRUE(eventually([&] { return port.port->open_connections() == 0; }));

  // The page's own fetch, as WebKit sends it, on one connection kept alive.
  const auto large = std::make_shared<std::vector<std::uint8_t>>(64u << 20);
  for (std::size_t i = 0; i < large->size(); ++i) (*large)[i] = static_cast<std::uint8_t>(i * 31 / 7);
  const std::uint64_t want = fnv(kFnvStart, large->data(), large->size());
  const auto large_id = port.held->hold(large);
  std::string all;
  for (std::size_t i = 0; i < 32; ++i) {
    all += port.get(secret_path + std::to_string(large_id) + "/" + std::to_string(i), i == 31 ? "Connection: close\r\n" : "");
  }
  const Outcome served = in_other_process([&] { return exchange(number, all.c_str()); });
  EXPECT_EQ(served.status, 200) << served.head;
  EXPECT_EQ(served.body, 64ll << 20);
  EXPECT_EQ(served.hash, want);
  const std::string head = served.head;
  for (const char* header : {"Content-Type: application/octet-stream\r\n", "Content-Length: 2097152\r\n",
                             "Access-Control-Allow-Origin: app://localhost\r\n", "Cache-Control: no-store\r\n"}) {
    EXPECT_NE(head.find(header), std::string::npos) << header << " in " << head;
  }
  EXPECT_TRUE(eventually([&] { return port.held->sent_bytes() == 64ull << 20; })) << port.held->sent_bytes();
  // The port gave the last slice: it serves it no more, and the page says when it has all.
  const Outcome again = in_other_process([&] { return exchange(number, port.get(secret_path + std::to_string(large_id) + "/0").c_str()); });
  EXPECT_EQ(again.status, 404);
  EXPECT_TRUE(port.held->done(large_id));
}

TEST(LoopbackPortTest, PastItsCapAConnectionIsClosedAtOnceAndTheCapFreesAsTheOthersGo) {
  LoopbackPortLimits limits;
  limits.connections = 8;
  limits.request_time = 600s;  // the held ones stay for as long as this test needs
  Port port(limits);
  ASSERT_TRUE(port.port);
  const std::uint16_t number = port.number();
  const auto id = port.held->hold(std::make_shared<std::vector<std::uint8_t>>(10, 1));
  const std::string request = port.get(port.path() + std::to_string(id) + "/0");

  // Many more than the cap, each with half a request, from another process.
  Holder holder(number, 300, "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return port.port->open_connections() == limits.connections; }));
  const Outcome refused = in_other_process([&] { return exchange(number, request.c_str()); });
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.status, 0) << refused.head;
  EXPECT_EQ(port.port->open_connections(), limits.connections);

  holder.let_go();
  ASSERT_TRUE(eventually([&] { return port.port->open_connections() == 0; }));
  const Outcome served = in_other_process([&] { return exchange(number, request.c_str()); });
  EXPECT_EQ(served.status, 200) << served.head;
  EXPECT_EQ(served.body, 10);
}

// Out of descriptors, an accept fails; the port waits a little and accepts
// again, and the connection that waited meanwhile is served.
TEST(LoopbackPortTest, AFailedAcceptNeverEndsTheListening) {
  LoopbackPortLimits limits;
  limits.request_time = 600s;  // the waiting ones stay until let go
  Port port(limits);
  ASSERT_TRUE(port.port);
  const std::uint16_t number = port.number();
  const auto id = port.held->hold(std::make_shared<std::vector<std::uint8_t>>(10, 1));
  const std::string request = port.get(port.path() + std::to_string(id) + "/0");

  Holder waiting(number, 3, "", true);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  int highest = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
  }
  rlimit none_left = limit;
  none_left.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
  std::vector<int> fillers;  // the free descriptors below the limit
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  waiting.go();
  const bool failed = eventually([&] { return port.port->failed_accepts() > 0; });
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_TRUE(failed);
  ASSERT_TRUE(eventually([&] { return port.port->open_connections() == 3; })) << "the waiting ones are taken in";
  waiting.let_go();

  const Outcome served = in_other_process([&] { return exchange(number, request.c_str()); });
  EXPECT_EQ(served.status, 200) << served.head;
  EXPECT_EQ(served.body, 10);
}

TEST(PortProxyTest, TheEnvironmentsProxiesStayForOtherAddressesWithTheLoopbackOnesExempt) {
  using Env = std::map<std::string, std::string>;
  const std::vector<std::string> loopback = {"localhost", "127.0.0.0/8", "::1"};
  struct Case {
    const char* what;
    Env env;
    std::optional<ProxySettings> want;
  };
  const auto with = [&](std::optional<std::string> all, std::vector<std::pair<std::string, std::string>> by_scheme,
                        std::vector<std::string> ignore) {
    ignore.insert(ignore.end(), loopback.begin(), loopback.end());
    return ProxySettings{std::move(all), std::move(by_scheme), std::move(ignore)};
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"only an exemption", {{"no_proxy", "example.com"}}, std::nullopt},
      {"set but empty", {{"http_proxy", ""}}, std::nullopt},
      {"http_proxy", {{"http_proxy", "http://10.0.0.1:3128"}}, with("http://10.0.0.1:3128", {}, {})},
      {"without a scheme", {{"http_proxy", "10.0.0.1:3128"}}, with("http://10.0.0.1:3128", {}, {})},
      {"upper case", {{"HTTP_PROXY", "http://up:1"}}, with("http://up:1", {}, {})},
      {"lower case first", {{"http_proxy", "http://low:1"}, {"HTTP_PROXY", "http://up:1"}}, with("http://low:1", {}, {})},
      {"per scheme",
       {{"https_proxy", "http://s:2"}, {"ftp_proxy", "http://f:3"}},
       with(std::nullopt, {{"https", "http://s:2"}, {"ftp", "http://f:3"}}, {})},
      {"with exemptions",
       {{"http_proxy", "http://p:1"}, {"no_proxy", " .corp.example , 10.0.0.0/8,,"}},
       with("http://p:1", {}, {".corp.example", "10.0.0.0/8"})},
      {"every host exempt", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, with(std::nullopt, {}, {"*"})},
  };
  for (const Case& c : cases) {
    const auto got = environment_proxies([&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->default_proxy, c.want->default_proxy) << c.what;
    EXPECT_EQ(got->by_scheme, c.want->by_scheme) << c.what;
    EXPECT_EQ(got->ignore_hosts, c.want->ignore_hosts) << c.what;
  }
}

}  // namespace
}  // namespace velcor::platform

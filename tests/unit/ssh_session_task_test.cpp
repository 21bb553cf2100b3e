// The session task of one connection against a real sshd: the channel stream,
// how a released connection ends on the wire, and the keep-alive rule.

#include "lib/runtime.hpp"
#include "ssh_manager/connection.hpp"
#include "ssh_manager/session.hpp"
#include "support/run_sync.hpp"
#include "support/sshd.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

namespace velcor::ssh {
namespace {

using namespace std::chrono_literals;
using test::run_sync;
using test::TestSshd;

int tcp_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// SSH_FXP_INIT with version 3, and the start of the server's SSH_FXP_VERSION.
const std::vector<std::uint8_t> kInit{0, 0, 0, 5, 1, 0, 0, 0, 3};

std::vector<std::uint8_t> read_at_least(ChannelIo& io, std::size_t n) {
  std::vector<std::uint8_t> got;
  while (got.size() < n) {
    auto more = run_sync(io.read());
    if (more.empty()) break;
    got.insert(got.end(), more.begin(), more.end());
  }
  return got;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); it != std::filesystem::directory_iterator(); ++it) ++n;
  return n;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

class SessionTask : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::sshd_unavailable()) GTEST_SKIP() << *why;
    ::setenv("HOME", home.path().c_str(), 1);
  }
  void TearDown() override { set_keepalive_interval_for_testing(SSH_KEEPALIVE_INTERVAL); }

  // A client with the "sftp" subsystem running on its session channel.
  SshClient open_sftp_channel(const TestSshd& sshd, ClientConfig config = {}) {
    int fd = tcp_connect(sshd.port());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    local_port = ntohs(local.sin_port);
    SshClient client = SshClient::start(fd, config, SshClientHandler{"127.0.0.1", sshd.port()});
    auto kex = run_sync(client.key_exchange_done());
    EXPECT_TRUE(kex) << kex.error();
    auto auth = run_sync(client.authenticate_password(TestSshd::kUser, TestSshd::kPassword));
    EXPECT_TRUE(auth && *auth);
    auto channel = run_sync(client.open_session_channel());
    EXPECT_TRUE(channel) << channel.error();
    auto subsystem = run_sync(client.request_subsystem("sftp"));
    EXPECT_TRUE(subsystem) << subsystem.error();
    return client;
  }

  test::TempFolder home;
  std::uint16_t local_port = 0;
};

TEST_F(SessionTask, ChannelStreamCarriesSftpAndAReleaseEndsWithEofNotADisconnectMessage) {
  test::SshdOptions options;
  options.log_level = "DEBUG2";
  TestSshd sshd(options);
  auto warm_up = []() -> asio::awaitable<bool> {
    co_await sleep_for(1ms);
    co_return true;
  };
  run_sync(warm_up());  // the runtime's own descriptors exist from here on
  const std::size_t descriptors_before = open_descriptors();
  SshClient client = open_sftp_channel(sshd);
  ChannelIo io = client.channel_io();

  ASSERT_TRUE(run_sync(io.write(kInit)));
  auto version = read_at_least(io, 9);
  ASSERT_GE(version.size(), 9u);
  EXPECT_EQ(version[4], 2);  // SSH_FXP_VERSION
  EXPECT_EQ(version[8], 3);

  // Release as a session does: the handle first, then the channel.
  client.reset();
  io.close();
  EXPECT_TRUE(run_sync(io.read()).empty());
  auto sent = run_sync(io.write(kInit));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "SendError: channel closed");

  // The server saw the end-of-file on the channel, then the connection close,
  // and no disconnect message.
  const std::string closed = "Connection closed by 127.0.0.1 port " + std::to_string(local_port);
  ASSERT_TRUE(wait_for([&] { return sshd.log().find(closed) != std::string::npos; }, 5s)) << sshd.log();
  const std::string log = sshd.log();
  auto eof = log.find("channel 0: rcvd eof");
  ASSERT_NE(eof, std::string::npos) << log;
  EXPECT_LT(eof, log.find(closed));
  EXPECT_EQ(log.find("Received disconnect"), std::string::npos) << log;
  // The socket went with the connection.
  EXPECT_TRUE(wait_for([&] { return open_descriptors() <= descriptors_before; }, 2s));
}

// Minimal SFTP framing for reading one file through the raw channel stream.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_string(std::vector<std::uint8_t>& out, const std::string& text) {
  put32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
std::uint32_t get32(const std::vector<std::uint8_t>& in, std::size_t at) {
  return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) | in[at + 3];
}
std::vector<std::uint8_t> frame(std::uint8_t type, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out;
  put32(out, static_cast<std::uint32_t>(body.size() + 1));
  out.push_back(type);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
// One whole reply (type byte first), taking what follows it out of `pending`.
std::vector<std::uint8_t> next_reply(ChannelIo& io, std::vector<std::uint8_t>& pending) {
  while (pending.size() < 4 || pending.size() < 4 + get32(pending, 0)) {
    auto more = run_sync(io.read());
    if (more.empty()) return {};
    pending.insert(pending.end(), more.begin(), more.end());
  }
  std::size_t len = get32(pending, 0);
  std::vector<std::uint8_t> reply(pending.begin() + 4, pending.begin() + 4 + static_cast<std::ptrdiff_t>(len));
  pending.erase(pending.begin(), pending.begin() + 4 + static_cast<std::ptrdiff_t>(len));
  return reply;
}

TEST_F(SessionTask, LargeChannelPacketsArriveWithoutWaitingForMore) {
  TestSshd sshd;
  test::TempFolder files;
  std::string content;
  for (int i = 0; content.size() < 300000; ++i) content += std::to_string(i * 7919) + ",";
  files.write("big.bin", content);
  ::chmod(files.path().c_str(), 0755);
  ::chmod((files / "big.bin").c_str(), 0644);

  SshClient client = open_sftp_channel(sshd);
  ChannelIo io = client.channel_io();
  std::vector<std::uint8_t> pending;
  ASSERT_TRUE(run_sync(io.write(kInit)));
  ASSERT_EQ(next_reply(io, pending).at(0), 2);

  std::vector<std::uint8_t> open;
  put32(open, 1);
  put_string(open, files / "big.bin");
  put32(open, 1);  // SSH_FXF_READ
  put32(open, 0);  // no attributes
  ASSERT_TRUE(run_sync(io.write(frame(3, open))));
  auto handle_reply = next_reply(io, pending);
  ASSERT_EQ(handle_reply.at(0), 102);  // SSH_FXP_HANDLE
  std::string handle(handle_reply.begin() + 9, handle_reply.end());

  // Each reply is one packet of about 32 KiB that nothing follows until the
  // next request: it must come through without another packet behind it.
  auto started = std::chrono::steady_clock::now();
  std::string got;
  for (std::uint32_t id = 2; got.size() < content.size(); ++id) {
    std::vector<std::uint8_t> read;
    put32(read, id);
    put_string(read, handle);
    put32(read, 0);
    put32(read, static_cast<std::uint32_t>(got.size()));
    put32(read, 32000);
    ASSERT_TRUE(run_sync(io.write(frame(5, read))));
    auto data = next_reply(io, pending);
    ASSERT_EQ(data.at(0), 103) << "at " << got.size();  // SSH_FXP_DATA
    got.append(data.begin() + 9, data.end());
  }
  EXPECT_EQ(got, content);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(SessionTask, KeepAlivesKeepALiveServerAndEndAStalledOne) {
  TestSshd sshd;
  // Long enough that a slow password check on a busy machine stays within the rule.
  constexpr auto interval = 400ms;
  ClientConfig config;
  config.keepalive_interval = interval;
  SshClient client = open_sftp_channel(sshd, config);
  ChannelIo io = client.channel_io();

  // Many intervals with nothing but keep-alives: the answers keep the connection,
  // and waiting for them costs next to no processor time.
  double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(8 * interval);
  EXPECT_LT(cpu_seconds() - cpu_before, 0.3);
  ASSERT_TRUE(run_sync(io.write(kInit)));
  ASSERT_GE(read_at_least(io, 9).size(), 9u);

  sshd.pause_connections();
  auto stalled = std::chrono::steady_clock::now();
  auto rest = read_at_least(io, 1);  // ends when the session task gives up
  auto waited = std::chrono::steady_clock::now() - stalled;
  sshd.resume_connections();
  EXPECT_TRUE(rest.empty());
  // Five intervals after the last packet, which came at most one interval before the stall.
  EXPECT_GE(waited, 4 * interval);
  EXPECT_LT(waited, 5 * interval + 8s);  // room for a loaded machine
  auto sent = run_sync(io.write(kInit));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "SendError: channel closed");
}

TEST_F(SessionTask, AServerThatStallsDuringAuthenticationRefusesItByTheKeepAliveRule) {
  TestSshd sshd;
  ClientConfig config;
  config.keepalive_interval = 300ms;
  SshClient client = SshClient::start(tcp_connect(sshd.port()), config, SshClientHandler{"127.0.0.1", sshd.port()});
  ASSERT_TRUE(run_sync(client.key_exchange_done()));
  sshd.pause_connections();
  auto accepted = run_sync(client.authenticate_password(TestSshd::kUser, TestSshd::kPassword));
  sshd.resume_connections();
  ASSERT_TRUE(accepted);
  EXPECT_FALSE(*accepted);
  // The session task is gone: a request now cannot be handed to it.
  auto channel = run_sync(client.open_session_channel());
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error(), "Channel send error");
}

TEST_F(SessionTask, AServerSilentFromTheStartEndsTheAttemptByTheKeepAliveRule) {
  test::ClosingListener silent(/*hold=*/true);
  set_keepalive_interval_for_testing(100ms);
  auto started = std::chrono::steady_clock::now();
  auto opened = run_sync(open_ssh_session("127.0.0.1", silent.port(), "u", std::string("p")));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Connect failed: Keepalive timeout");
  EXPECT_GE(waited, 500ms);
  EXPECT_LT(waited, 10s);  // room for a loaded machine
}

}  // namespace
}  // namespace velcor::ssh

// ssh_connect and its host-key rules against a real sshd on 127.0.0.1.

#include "commands/commands.hpp"
#include "commands/ssh.hpp"
#include "lib/runtime.hpp"
#include "ssh_manager/known_hosts.hpp"
#include "support/driver.hpp"
#include "support/run_sync.hpp"
#include "support/sshd.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace velcor {
namespace {

using test::run_sync;
using test::TestSshd;

// Runs ssh_connect to completion. A nullopt password still checks and records the host key, then
// stops with "Password required". The user defaults to the test server's account.
CommandResult connect(const std::string& host, std::uint16_t port, std::optional<std::string> password,
                      std::string user = TestSshd::kUser) {
  return run_sync(commands::ssh_connect(host, port, std::move(user), std::move(password)));
}

// How many SFTP sessions the server has seen end.
std::size_t closed_sessions(const TestSshd& sshd) {
  std::string log = sshd.log();
  std::size_t n = 0;
  // Each search starts one past the previous hit, so every marker in the log is counted exactly
  // once.
  for (auto at = log.find("Close session: user"); at != std::string::npos; at = log.find("Close session: user", at + 1)) ++n;
  return n;
}

// Wide: the server's session processes end on a loaded machine too.
bool eventually(const std::function<bool()>& condition) {
  // Polls every 20 ms for up to 30 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The condition is checked once more after the loop, so a condition that became true right at
  // the deadline still counts.
  return condition();
}

// This is the known_hosts form for a host on a port other than 22: the bracketed address, a colon,
// then the port.
std::string entry(std::uint16_t port) { return "[127.0.0.1]:" + std::to_string(port); }

class SshConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests skip when no sshd can be run. Otherwise HOME points at a fresh temp folder, so every
    // known_hosts file that ssh_connect reads or writes lives there.
    if (auto why = test::sshd_unavailable()) GTEST_SKIP() << *why;
    ::setenv("HOME", home.path().c_str(), 1);
  }
  std::string known_hosts_path() const { return home / ".ssh/known_hosts"; }
  std::string known_hosts() const { return home.read(".ssh/known_hosts"); }
  void write_known_hosts(const std::string& text) const { home.write(".ssh/known_hosts", text); }

  // A per-test folder that serves as HOME, fresh for each test.
  test::TempFolder home;
};

// The first contact creates .ssh and known_hosts with owner-only modes and appends exactly one
// line. A second contact finds that line and leaves the file byte for byte as it was.
TEST_F(SshConnect, FirstConnectRecordsOneLineThatOpenSshFindsThenTheKeyIsAccepted) {
  TestSshd sshd;
  auto first = connect("127.0.0.1", sshd.port(), std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Password required");

  struct stat folder {}, file {};
  ASSERT_EQ(::stat((home / ".ssh").c_str(), &folder), 0);
  ASSERT_EQ(::stat(known_hosts_path().c_str(), &file), 0);
  // Masking with 0777 keeps only the permission bits and drops the file-type bits.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  std::string text = known_hosts();
  EXPECT_EQ(text, entry(sshd.port()) + " " + sshd.public_key("ed25519") + "\n");
  // ssh-keygen -F exits 0 and prints the matching line only if OpenSSH itself can look up the
  // entry.
  auto found = test::run_command("ssh-keygen -F '" + entry(sshd.port()) + "' -f " + known_hosts_path());
  EXPECT_EQ(found.status, 0);
  EXPECT_NE(found.out.find(sshd.public_key("ed25519")), std::string::npos) << found.out;

  auto again = connect("127.0.0.1", sshd.port(), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Password required");
  EXPECT_EQ(known_hosts(), text);
}

TEST_F(SshConnect, KnownHostsRules) {
  TestSshd sshd;
  const std::string name = entry(sshd.port());
  const std::string key = sshd.public_key("ed25519");
  // Generates a fresh key of the given type, unrelated to the server's key. The key is cut at the
  // second space so only "type base64" remains, without the empty comment.
  auto other_key = [&](const std::string& type) {
    test::TempFolder keys;
    test::run_command("ssh-keygen -q -t " + type + " -N '' -C '' -f " + keys / "k");
    std::string line = keys.read("k.pub");
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  };
  // Same type as the server's key but different bytes, so a lookup by type finds a mismatch.
  const std::string changed = other_key("ed25519");

  struct Case {
    const char* what;
    std::string file;
    std::string failure;  // empty: accepted ("Password required")
    bool file_unchanged;
  };
  const Case cases[] = {
      {"changed key, line numbers over comments, blanks and malformed lines",
       "# comment\n\n   \nbroken line\n" + name + " " + changed + "\n", "Connect failed: Key changed, line 5", true},
      {"only another key type", name + " " + other_key("ecdsa") + "\n", "Connect failed: Unknown server key", true},
      {"a changed key beside the same key", name + " " + changed + "\n" + name + " " + key + "\n", "", true},
      {"name in another letter case, several names, CRLF",
       "other.example " + key + "\r\nfoo,[127.0.0.1]:" + std::to_string(sshd.port()) + ",bar " + key + "\r\n", "",
       true},
      {"the port 22 entry is another host", "127.0.0.1 " + key + "\n", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_known_hosts(c.file);
    auto result = connect("127.0.0.1", sshd.port(), std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.failure.empty() ? "Password required" : c.failure);
    if (c.file_unchanged) {
      EXPECT_EQ(known_hosts(), c.file);
    } else {
      // The new entry goes after the existing content, which here already ends in a line feed.
      EXPECT_EQ(known_hosts(), c.file + name + " " + key + "\n");
    }
  }
}

TEST_F(SshConnect, LinesWrittenByOpenSshAndAFileWithoutFinalLineFeed) {
  TestSshd sshd;
  const std::string name = entry(sshd.port());
  // Hashed host names, as ssh-keyscan -H writes them.
  auto scanned = test::run_command("ssh-keyscan -H -t ed25519 -p " + std::to_string(sshd.port()) + " 127.0.0.1 2>/dev/null");
  ASSERT_EQ(scanned.status, 0);
  // "|1|" marks a hashed host name, so the lookup must match by hash and not by plain text.
  ASSERT_EQ(scanned.out.substr(0, 3), "|1|");
  write_known_hosts(scanned.out);
  auto hashed = connect("127.0.0.1", sshd.port(), std::nullopt);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error(), "Password required");
  // The hashed line matched, so nothing is appended.
  EXPECT_EQ(known_hosts(), scanned.out);

  // No final line feed.
  write_known_hosts("other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGa6s3sNbSh2h0l0y2o9bTqz7pkgVxw0nV5QbtMGJmHZ");
  auto appended = connect("127.0.0.1", sshd.port(), std::nullopt);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "Password required");
  // A line feed is added before the new entry, so the new entry does not run onto the end of the
  // last line.
  EXPECT_EQ(known_hosts(),
            "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGa6s3sNbSh2h0l0y2o9bTqz7pkgVxw0nV5QbtMGJmHZ\n" + name +
                " " + sshd.public_key("ed25519") + "\n");
}

TEST_F(SshConnect, ANameIsResolvedAndRecordedAsTypedAndAMissingHomeIsAnError) {
  TestSshd sshd;
  auto by_name = connect("LocalHost", sshd.port(), std::nullopt);
  ASSERT_FALSE(by_name);
  EXPECT_EQ(by_name.error(), "Password required");
  // The name is used to connect, but the entry keeps it exactly as typed, with brackets and port,
  // and not as the address it resolved to.
  EXPECT_EQ(known_hosts(), "[LocalHost]:" + std::to_string(sshd.port()) + " " + sshd.public_key("ed25519") + "\n");

  ::unsetenv("HOME");
  auto homeless = connect("127.0.0.1", sshd.port(), std::string(TestSshd::kPassword));
  ASSERT_FALSE(homeless);
  // Without HOME the connect fails while saving the host key, even though the password is correct.
  EXPECT_EQ(homeless.error(), "Connect failed: No home directory when saving host key");
}

TEST_F(SshConnect, PasswordsTheServerRefuses) {
  TestSshd sshd;
  const struct {
    const char* user;
    const char* password;
  } cases[] = {{TestSshd::kUser, "wrong"}, {TestSshd::kUser, ""}, {"nosuchuser", TestSshd::kPassword}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " / " + c.password);
    auto result = connect("127.0.0.1", sshd.port(), std::string(c.password), c.user);
    ASSERT_FALSE(result);
    // All three cases get this one text.
    EXPECT_EQ(result.error(), "Authentication failed: wrong username or password");
  }
}

TEST_F(SshConnect, FailuresBeforeTheKeyExchange) {
  // The first case expects "Disconnected" from this listener.
  test::ClosingListener hangs_up;
  // A port with no listener, which gives ECONNREFUSED (111 on Linux).
  std::uint16_t nothing_listens = test::free_port();
  const struct {
    std::string host;
    std::uint16_t port;
    std::string failure;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"127.0.0.1", hangs_up.port(), "Connect failed: Disconnected"},
      {"127.0.0.1", nothing_listens, "Connect failed: Connection refused (os error 111)"},
      {"no-such-host.invalid", 22, "Connect failed: …"},
      // Brackets make it a name for the resolver, which has no address for it.
      {"[::1]", 22, "Connect failed: could not resolve to any address"},
      {"127.0.0.1\n", 22, "Connect failed: Invalid host name: it holds white space, a comma or a control character"},
      {"a,127.0.0.1", 22, "Connect failed: Invalid host name: it holds white space, a comma or a control character"},
      {" 127.0.0.1", 22, "Connect failed: Invalid host name: it holds white space, a comma or a control character"},
      {"127.0.0.1\t", 22, "Connect failed: Invalid host name: it holds white space, a comma or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto result = connect(c.host, c.port, std::string("x"));
    ASSERT_FALSE(result);
    // "…" is three bytes in UTF-8. rfind(prefix, 0) == 0 is a starts-with test.
    if (c.failure.size() >= 3 && c.failure.substr(c.failure.size() - 3) == "…") {
      EXPECT_EQ(result.error().rfind(c.failure.substr(0, c.failure.size() - 3), 0), 0u) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.failure);
    }
  }
  // None of these failures reaches the host key step, so .ssh is never created.
  EXPECT_FALSE(home.exists(".ssh"));
}

TEST_F(SshConnect, RefusedChannelAndSubsystem) {
  test::SshdOptions no_sftp;
  no_sftp.sftp = false;
  TestSshd without_sftp(no_sftp);
  auto refused = connect("127.0.0.1", without_sftp.port(), std::string(TestSshd::kPassword));
  ASSERT_FALSE(refused);
  // Authentication succeeds, but the server has no sftp subsystem to start.
  EXPECT_EQ(refused.error(), "Failed to start the subsystem sftp");

  test::SshdOptions no_sessions;
  // With MaxSessions 0 the server refuses to open any session channel.
  no_sessions.extra = {"MaxSessions 0"};
  TestSshd without_sessions(no_sessions);
  auto no_channel = connect("127.0.0.1", without_sessions.port(), std::string(TestSshd::kPassword));
  ASSERT_FALSE(no_channel);
  // OpenSSH answers a session it will not open with reason 2.
  EXPECT_EQ(no_channel.error(), "Failed to open channel (Connect failed)");
  // Neither failed connect leaves a session in the slot.
  EXPECT_EQ(run_sync(commands::ssh_is_connected()), Json(false));
}

TEST_F(SshConnect, TheSlotThroughConnectsAndDisconnects) {
  TestSshd sshd;
  EXPECT_EQ(run_sync(commands::ssh_is_connected()), Json(false));
  auto none = commands::current_ssh_session();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Not connected");
  // Disconnect succeeds even when nothing is connected.
  EXPECT_EQ(run_sync(commands::ssh_disconnect()), (Json{{"ok", true}}));

  // The host comes back as given: letter case and JSON escaping kept, no port added.
  auto first = connect("127.0.0.1", sshd.port(), std::string(TestSshd::kPassword));
  ASSERT_TRUE(first) << first.error();
  // Compact JSON lists the keys in sorted order.
  EXPECT_EQ(to_compact_json(*first), R"({"hostname":"127.0.0.1","ok":true})");
  EXPECT_EQ(run_sync(commands::ssh_is_connected()), Json(true));
  auto held = commands::current_ssh_session();
  ASSERT_TRUE(held);

  // A failed connect leaves the session in place.
  auto wrong = connect("127.0.0.1", sshd.port(), std::string("wrong"));
  ASSERT_FALSE(wrong);
  auto still = commands::current_ssh_session();
  ASSERT_TRUE(still);
  // The same object as before, compared by pointer.
  EXPECT_EQ(still->get(), held->get());
  // Drops this extra handle, so the use_count check below counts only held.
  still->reset();

  // Two connects at once: both answer, the one that completes last stays.
  auto a = std::async(std::launch::async, [&] { return connect("127.0.0.1", sshd.port(), std::string(TestSshd::kPassword)); });
  auto b = std::async(std::launch::async, [&] { return connect("127.0.0.1", sshd.port(), std::string(TestSshd::kPassword)); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  auto now = commands::current_ssh_session();
  ASSERT_TRUE(now);
  EXPECT_NE(now->get(), held->get());
  // The concurrent connects find the recorded key and append no duplicate line.
  EXPECT_EQ(known_hosts(), entry(sshd.port()) + " " + sshd.public_key("ed25519") + "\n");

  // The earlier of the two ended when the later replaced it; the first one lives
  // on for its holder and ends when the holder lets go.
  EXPECT_TRUE(eventually([&] { return closed_sessions(sshd) == 1; })) << sshd.log();
  // A count of 1 means the slot no longer holds the first session; held alone does.
  EXPECT_EQ(held->use_count(), 1);
  held->reset();
  EXPECT_TRUE(eventually([&] { return closed_sessions(sshd) == 2; })) << sshd.log();

  EXPECT_EQ(run_sync(commands::ssh_disconnect()), (Json{{"ok", true}}));
  // A second disconnect is also answered with ok.
  EXPECT_EQ(run_sync(commands::ssh_disconnect()), (Json{{"ok", true}}));
  EXPECT_EQ(run_sync(commands::ssh_is_connected()), Json(false));
  // `now` still holds the last session, as a running command would.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Disconnect only cleared the slot. The 200 ms gives a close time to show up in the log if one
  // were coming, and none does while `now` is held.
  EXPECT_EQ(closed_sessions(sshd), 2u);
  now->reset();
  // Releasing the last handle ends the final session.
  EXPECT_TRUE(eventually([&] { return closed_sessions(sshd) == 3; })) << sshd.log();
}

TEST_F(SshConnect, ThroughTheBridge) {
  TestSshd sshd;
  // The program runs with HOME set to the temp folder and takes JSON requests carrying an id, cmd
  // and args.
  test::Driver driver({"HOME=" + home.path()});
  const int port = sshd.port();
  driver.send({{"id", 1}, {"cmd", "ssh_is_connected"}, {"args", {{"ignored", 1}}}});
  // A null password counts as no password, so the host key is recorded and the answer is "Password
  // required".
  driver.send({{"id", 2}, {"cmd", "ssh_connect"}, {"args", {{"host", "127.0.0.1"}, {"port", port}, {"username", TestSshd::kUser}, {"password", nullptr}}}});
  // 65536 does not fit a 16-bit port, so this request is rejected as invalid args before any
  // connect.
  driver.send({{"id", 3}, {"cmd", "ssh_connect"}, {"args", {{"host", "127.0.0.1"}, {"port", 65536}, {"username", TestSshd::kUser}}}});
  std::vector<nlohmann::json> lines;
  // Answers may come back in any order. settlement picks the one for a given id.
  for (int i = 0; i < 3; ++i) lines.push_back(driver.next(std::chrono::seconds(20)));
  EXPECT_EQ(test::settlement(lines, 1), (nlohmann::json{{"id", 1}, {"resolved", false}}));
  EXPECT_EQ(test::settlement(lines, 2), (nlohmann::json{{"id", 2}, {"rejected", "Password required"}}));
  // Only the start of the message is fixed.
  EXPECT_EQ(test::settlement(lines, 3)["rejected"].get<std::string>().rfind("invalid args `port` for command `ssh_connect`", 0), 0u);
  EXPECT_EQ(known_hosts(), entry(sshd.port()) + " " + sshd.public_key("ed25519") + "\n");

  driver.send({{"id", 4}, {"cmd", "ssh_connect"}, {"args", {{"host", "127.0.0.1"}, {"port", port}, {"username", TestSshd::kUser}, {"password", TestSshd::kPassword}}}});
  // Each later request waits for its answer before the next is sent, so answers can be compared in
  // order.
  EXPECT_EQ(driver.next(std::chrono::seconds(20)), (nlohmann::json{{"id", 4}, {"resolved", {{"hostname", "127.0.0.1"}, {"ok", true}}}}));
  driver.send({{"id", 5}, {"cmd", "ssh_is_connected"}});
  EXPECT_EQ(driver.next(), (nlohmann::json{{"id", 5}, {"resolved", true}}));
  driver.send({{"id", 6}, {"cmd", "ssh_disconnect"}});
  EXPECT_EQ(driver.next(), (nlohmann::json{{"id", 6}, {"resolved", {{"ok", true}}}}));
  driver.send({{"id", 7}, {"cmd", "ssh_disconnect"}});
  EXPECT_EQ(driver.next(), (nlohmann::json{{"id", 7}, {"resolved", {{"ok", true}}}}));
  driver.send({{"id", 8}, {"cmd", "ssh_is_connected"}});
  EXPECT_EQ(driver.next(), (nlohmann::json{{"id", 8}, {"resolved", false}}));
  // finish returns the program's exit status.
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace velcor

// ssh_connect and its host-key rules against a real sshd on 127.0.0.1.

#include "commands/commands.hpp"
#include "commands/ssh.hpp"
#include "lib/runtime.hpp"
#include "ssh_manager/known_hosts.hpp"
#include "support/driver.hpp"
#include "support/sshd.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <future>
#include <thread>

namespace velcor {
namespace {

using test::TestSshd;

template <class T>
T run_sync(asio::awaitable<T> task) {
  std::promise<T> done;
  asio::co_spawn(task_pool(), std::move(task), [&done](std::exception_ptr e, T value) {
    if (e) {
      done.set_exception(e);
    } else {
      done.set_value(std::move(value));
    }
  });
  return done.get_future().get();
}

CommandResult connect(const std::string& host, std::uint16_t port, std::optional<std::string> password,
                      std::string user = TestSshd::kUser) {
  return run_sync(commands::ssh_connect(host, port, std::move(user), std::move(password)));
}

std::string entry(std::uint16_t port) { return "[127.0.0.1]:" + std::to_string(port); }

class SshConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::sshd_unavailable()) GTEST_SKIP() << *why;
    ::setenv("HOME", home.path().c_str(), 1);
  }
  std::string known_hosts_path() const { return home / ".ssh/known_hosts"; }
  std::string known_hosts() const { return home.read(".ssh/known_hosts"); }
  void write_known_hosts(const std::string& text) const { home.write(".ssh/known_hosts", text); }

  test::TempFolder home;
};

TEST_F(SshConnect, FirstConnectRecordsOneLineThatOpenSshFindsThenTheKeyIsAccepted) {
  TestSshd sshd;
  auto first = connect("127.0.0.1", sshd.port(), std::nullopt);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "Password required");

  struct stat folder {}, file {};
  ASSERT_EQ(::stat((home / ".ssh").c_str(), &folder), 0);
  ASSERT_EQ(::stat(known_hosts_path().c_str(), &file), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  std::string text = known_hosts();
  EXPECT_EQ(text, entry(sshd.port()) + " " + sshd.public_key("ed25519") + "\n");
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
  auto other_key = [&](const std::string& type) {
    test::TempFolder keys;
    test::run_command("ssh-keygen -q -t " + type + " -N '' -C '' -f " + keys / "k");
    std::string line = keys.read("k.pub");
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  };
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
  ASSERT_EQ(scanned.out.substr(0, 3), "|1|");
  write_known_hosts(scanned.out);
  auto hashed = connect("127.0.0.1", sshd.port(), std::nullopt);
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error(), "Password required");
  EXPECT_EQ(known_hosts(), scanned.out);

  write_known_hosts("other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGa6s3sNbSh2h0l0y2o9bTqz7pkgVxw0nV5QbtMGJmHZ");
  auto appended = connect("127.0.0.1", sshd.port(), std::nullopt);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error(), "Password required");
  EXPECT_EQ(known_hosts(),
            "other.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGa6s3sNbSh2h0l0y2o9bTqz7pkgVxw0nV5QbtMGJmHZ\n" + name +
                " " + sshd.public_key("ed25519") + "\n");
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
    EXPECT_EQ(result.error(), "Authentication failed: wrong username or password");
  }
}

TEST_F(SshConnect, FailuresBeforeTheKeyExchange) {
  test::ClosingListener hangs_up;
  std::uint16_t nothing_listens = test::free_port();
  const struct {
    std::string host;
    std::uint16_t port;
    std::string failure;  // the whole text, or its start when it ends in "…"
  } cases[] = {
      {"127.0.0.1", hangs_up.port(), "Connect failed: Disconnected"},
      {"127.0.0.1", nothing_listens, "Connect failed: Connection refused (os error 111)"},
      {"no-such-host.invalid", 22, "Connect failed: …"},
      {"127.0.0.1\n", 22, "Connect failed: Invalid host name: it holds white space, a comma or a control character"},
      {"a,127.0.0.1", 22, "Connect failed: Invalid host name: it holds white space, a comma or a control character"},
      {" 127.0.0.1", 22, "Connect failed: Invalid host name: it holds white space, a comma or a control character"},
      {"127.0.0.1\t", 22, "Connect failed: Invalid host name: it holds white space, a comma or a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto result = connect(c.host, c.port, std::string("x"));
    ASSERT_FALSE(result);
    if (c.failure.size() >= 3 && c.failure.substr(c.failure.size() - 3) == "…") {
      EXPECT_EQ(result.error().rfind(c.failure.substr(0, c.failure.size() - 3), 0), 0u) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.failure);
    }
  }
  EXPECT_FALSE(home.exists(".ssh"));
}

}  // namespace
}  // namespace velcor

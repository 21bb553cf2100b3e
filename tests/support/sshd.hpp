#pragma once
// A real OpenSSH sshd on 127.0.0.1 for tests: own folder, config, host keys and a
// free port; password login for the test user only; SFTP by internal-sftp.
// Stopped (with every connection process it forked) when the object goes.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velcor::test {

struct SshdOptions {
  // ssh-keygen key types of the server's host keys ("ed25519", "ecdsa", "rsa").
  std::vector<std::string> host_key_types{"ed25519"};
  bool sftp = true;                 // offer the "sftp" subsystem
  std::string log_level = "VERBOSE";
  std::vector<std::string> extra;  // more sshd_config lines
};

class TestSshd {
 public:
  // The test user and its password (the account has no login shell).
  static constexpr const char* kUser = "velcortest";
  static constexpr const char* kPassword = "velcor-test-password";

  explicit TestSshd(SshdOptions options = {});
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& folder() const { return folder_; }
  // "TYPE BASE64" of the host key made for `key_type` ("ed25519", ...).
  std::string public_key(const std::string& key_type) const;
  // The processes sshd forked for connections (not the listener itself).
  std::vector<pid_t> connection_processes() const;
  // SIGSTOP / SIGCONT on every connection process.
  void pause_connections() const;
  void resume_connections() const;
  std::string log() const;

 private:
  std::string folder_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Why sshd tests cannot run here (sshd missing, not root, the user cannot be
// made), or nothing. Makes the test user once when it is missing.
std::optional<std::string> sshd_unavailable();

// A TCP listener on 127.0.0.1 that hangs up on every connection at once, or
// (`hold`) keeps them open and never sends a byte.
class ClosingListener {
 public:
  explicit ClosingListener(bool hold = false);
  ~ClosingListener();
  ClosingListener(const ClosingListener&) = delete;
  ClosingListener& operator=(const ClosingListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  Impl* impl_ = nullptr;
  std::uint16_t port_ = 0;
};

// A free TCP port on 127.0.0.1 at the time of the call.
std::uint16_t free_port();

// Runs a shell command line; its exit status and standard output.
struct CommandOutput {
  int status = -1;
  std::string out;
};
CommandOutput run_command(const std::string& command_line);

}  // namespace velcor::test

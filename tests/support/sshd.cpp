/*
 * Helpers that run the system sshd on loopback for tests. sshd_unavailable checks once per process
 * for the binary, root and a test account with a known password. TestSshd writes host keys and a
 * config into a fresh temporary folder, starts sshd in the foreground logging to that folder, and
 * retries on a new port when the bind is lost. Connection processes are found through /proc parent
 * links, so tests can pause, resume and finally kill them. ClosingListener accepts on a background
 * thread and either closes each connection at once or holds it until destruction.
 */
#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velcor::test {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// A missing or unreadable file yields an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A successful connect is what marks sshd as ready; the probe socket is closed at once.
bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Parent pid of `pid` from /proc, or -1.
pid_t parent_of(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name in /proc/<pid>/stat sits in parentheses and may contain spaces or ')', so
  // parsing starts after the last ')', where state and parent pid follow. A zombie counts as
  // having no parent, so waiters treat it as gone.
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close_paren + 1));
  std::string state;
  long ppid = -1;
  rest >> state >> ppid;
  if (state == "Z") return -1;
  return static_cast<pid_t>(ppid);
}

std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    // Climbs at most 16 parent links, stopping at pid 1 or a vanished entry. Any process with
    // `root` among those ancestors is included, grandchildren too.
    for (pid_t p = parent_of(pid), depth = 0; p > 1 && depth < 16; p = parent_of(p), ++depth) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

void signal_all(const std::vector<pid_t>& pids, int sig) {
  for (pid_t p : pids) ::kill(p, sig);
}

}  // namespace

CommandOutput run_command(const std::string& command_line) {
  CommandOutput result;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = ::pclose(pipe);
  // A command ended by a signal reports -1; when popen fails, the default-constructed result comes
  // back.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Binding port 0 lets the kernel choose. The socket is closed before returning, so another process
// may take the port first, which the retry loop in TestSshd handles.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::string> sshd_unavailable() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  // call_once caches the answer, so the checks and user setup run at most once per process.
  std::call_once(once, [] {
    if (::access(kSshd, X_OK) != 0) {
      reason = "no sshd at /usr/sbin/sshd";
      return;
    }
    if (::geteuid() != 0) {
      reason = "sshd tests need root (they make a test user and run sshd)";
      return;
    }
    ::mkdir("/run/sshd", 0755);
    // One process at a time makes the user and sets its password.
    int lock = ::open("/tmp/velcor-test-sshd-user.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    std::string user = TestSshd::kUser;
    if (::getpwnam(user.c_str()) == nullptr) {
      auto made = run_command("useradd -m -s /usr/sbin/nologin " + user + " 2>&1");
      // A failed useradd counts as an error only while the user is still missing, since another
      // process may have just created it.
      if (made.status != 0 && ::getpwnam(user.c_str()) == nullptr) reason = "useradd failed: " + made.out;
    }
    if (!reason) {
      auto set = run_command("echo '" + user + ":" + TestSshd::kPassword + "' | chpasswd 2>&1");
      if (set.status != 0) reason = "chpasswd failed: " + set.out;
    }
    if (lock >= 0) ::close(lock);
  });
  return reason;
}

TestSshd::TestSshd(SshdOptions options) {
  if (auto why = sshd_unavailable()) throw std::runtime_error(*why);
  std::string pattern = "/tmp/velcor-sshd-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;

  std::string keys;
  for (const auto& type : options.host_key_types) {
    std::string path = folder_ + "/host_" + type;
    // Keys get an empty passphrase and comment; RSA is fixed at 2048 bits, and other types use
    // ssh-keygen's default size.
    std::string bits = type == "rsa" ? " -b 2048" : "";
    auto made = run_command("ssh-keygen -q -t " + type + bits + " -N '' -C '' -f " + path + " 2>&1");
    if (made.status != 0) throw std::runtime_error("ssh-keygen failed: " + made.out);
    keys += "HostKey " + path + "\n";
  }

  // Up to eight attempts, each on a new port with a rewritten config.
  for (int attempt = 0; attempt < 8; ++attempt) {
    port_ = free_port();
    std::string config = folder_ + "/sshd_config";
    {
      std::ofstream out(config);
      out << "Port " << port_ << "\n"
          << "ListenAddress 127.0.0.1\n"
          << keys << "PidFile " << folder_ << "/sshd.pid\n"
          << "AuthorizedKeysFile none\n"
          << "PasswordAuthentication yes\n"
          << "KbdInteractiveAuthentication no\n"
          << "PubkeyAuthentication no\n"
          << "PermitEmptyPasswords no\n"
          << "UsePAM no\n"
          << "PermitRootLogin no\n"
          << "AllowUsers " << kUser << "\n"
          << "StrictModes no\n"
          << "UseDNS no\n"
          << "MaxStartups 64\n"
          << "LogLevel " << options.log_level << "\n";
      if (options.sftp) out << "Subsystem sftp internal-sftp\n";
      for (const auto& line : options.extra) out << line << "\n";
    }
    std::string log = folder_ + "/sshd.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null and both output streams append to sshd.log; with -e sshd logs to
    // stderr, so its messages land in that file.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string exe = kSshd;
    std::string d = "-D", e = "-e", f = "-f";
    char* argv[] = {exe.data(), d.data(), e.data(), f.data(), config.data(), nullptr};
    // -D keeps sshd in the foreground, so pid_ is the daemon itself and waitpid can see it exit.
    int rc = ::posix_spawn(&pid_, kSshd, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start sshd");

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // An early exit ends the wait; otherwise the port is probed every 20 ms for up to 10 s.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        break;
      }
      if (can_connect(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // Another run took the port between the probe and sshd's bind: try another.
    if (this->log().find("Address already in use") == std::string::npos) break;
  }
  std::string why = "sshd did not start: " + log();
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
  throw std::runtime_error(why);
}

TestSshd::~TestSshd() {
  if (pid_ > 0) {
    // Children are gathered while sshd lives, since afterwards their parent links no longer reach
    // pid_. SIGCONT goes first so that children stopped by pause_connections can act on SIGTERM.
    auto children = descendants_of(pid_);
    signal_all(children, SIGCONT);
    signal_all(children, SIGTERM);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // All children share one 3 s deadline to disappear; parent_of returns -1 once a child is gone
    // or a zombie. Any still present then gets SIGKILL.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (pid_t c : children) {
      while (parent_of(c) > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (parent_of(c) > 0) ::kill(c, SIGKILL);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string TestSshd::public_key(const std::string& key_type) const {
  // A .pub line holds type, key data and comment; only the first two fields are returned, joined
  // by one space.
  std::string line = read_text(folder_ + "/host_" + key_type + ".pub");
  std::istringstream fields(line);
  std::string type, data;
  fields >> type >> data;
  return type + " " + data;
}

std::vector<pid_t> TestSshd::connection_processes() const { return pid_ > 0 ? descendants_of(pid_) : std::vector<pid_t>{}; }

void TestSshd::pause_connections() const { signal_all(connection_processes(), SIGSTOP); }
void TestSshd::resume_connections() const { signal_all(connection_processes(), SIGCONT); }

std::string TestSshd::log() const { return read_text(folder_ + "/sshd.log"); }

// ---- a listener that hangs up at once -------------------------------------------

struct ClosingListener::Impl {
  int fd = -1;
  bool hold = false;
  std::vector<int> held;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Binds port 0 on loopback and reads back the port the kernel chose.
ClosingListener::ClosingListener(bool hold) : impl_(new Impl) {
  impl_->hold = hold;
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(impl_->fd, 8) != 0) {
    throw std::runtime_error("cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  Impl* impl = impl_;
  impl_->thread = std::thread([impl] {
    while (!impl->stop) {
      pollfd p{impl->fd, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the thread takes to notice stop.
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(impl->fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (impl->hold) {
        impl->held.push_back(client);
      } else {
        ::close(client);
      }
    }
  });
}

ClosingListener::~ClosingListener() {
  impl_->stop = true;
  impl_->thread.join();
  // Held connections stay open until here, so their clients see an accepted connection that sends
  // nothing.
  for (int c : impl_->held) ::close(c);
  ::close(impl_->fd);
  delete impl_;
}

}  // namespace velcor::test

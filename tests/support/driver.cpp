/*
 * Spawns the bridge executable with pipes on its stdin and stdout, writes newline-terminated JSON
 * requests and parses newline-terminated JSON replies. next() buffers partial reads until a whole
 * line arrives or its deadline passes. finish() closes stdin, drains the remaining lines and reaps
 * the child. The destructor closes both pipe ends and kills a child that finish() has not reaped.
 */
#include "support/driver.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace velcor::test {

Driver::Driver(const std::vector<std::string>& env, const std::string& cwd) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Closing the parent's ends inside the child matters: if the child kept its own write end of
  // to_child, it would never see end of file on stdin.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  // Inherited variables come first, minus any named in `env`; then each `env` entry holding '=' is
  // appended. "HOME" alone drops HOME, while "HOME=/x" replaces it.
  std::vector<std::string> env_strings;
  // "NAME=" of an entry, a bare "NAME" counting as "NAME=".
  auto prefix = [](std::string_view entry) {
    auto eq = entry.find('=');
    return std::string(entry.substr(0, eq)) + "=";
  };
  auto overridden = [&](std::string_view entry) {
    std::string name = prefix(entry);
    for (const auto& e : env) {
      if (prefix(e) == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env_strings.emplace_back(*e);
  }
  for (const auto& e : env) {
    if (e.find('=') != std::string::npos) env_strings.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = VELCOR_BRIDGE_EXE;
  char* argv[] = {exe.data(), nullptr};
  if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    throw std::runtime_error("cannot start " + exe);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
}

Driver::~Driver() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Driver::send(const nlohmann::json& request) { send_raw(request.dump()); }

void Driver::send_raw(const std::string& line) {
  // Loops because a pipe write may take fewer bytes than asked; a zero or negative count throws.
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = write(in_, p, left);
    if (n <= 0) throw std::runtime_error("driver stdin closed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

nlohmann::json Driver::next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return nlohmann::json::parse(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is recomputed on each pass, so several partial reads share one deadline.
    if (left.count() <= 0 || out_ < 0) return nullptr;
    pollfd pfd{out_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return nullptr;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    // End of file or a read error closes the pipe and marks it -1; the next pass still returns a
    // whole buffered line, else null.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

int Driver::finish(std::vector<nlohmann::json>* rest) {
  if (in_ >= 0) {
    close(in_);
    in_ = -1;
  }
  for (;;) {
    // Each wait gets its own 30 s, so draining stops at stdout's end or at the first 30 s gap.
    nlohmann::json line = next(std::chrono::seconds(30));
    if (line.is_null()) break;
    if (rest) rest->push_back(std::move(line));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child ended by a signal reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<nlohmann::json> run_driver(const std::vector<nlohmann::json>& requests, int* exit_code) {
  Driver driver;
  for (const auto& r : requests) driver.send(r);
  std::vector<nlohmann::json> lines;
  int code = driver.finish(&lines);
  if (exit_code) *exit_code = code;
  return lines;
}

nlohmann::json settlement(const std::vector<nlohmann::json>& lines, int id) {
  for (const auto& l : lines) {
    if (l.contains("id") && l["id"] == id) return l;
  }
  return nullptr;
}

}  // namespace velcor::test

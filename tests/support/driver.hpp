#pragma once
// Runs the headless bridge driver as a child process and talks its line protocol.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace velcor::test {

class Driver {
 public:
  // Starts the driver; `env` entries are "NAME=VALUE" added to the child's environment,
  // or a bare "NAME" taken out of it. `cwd`, when given, is the child's working directory.
  explicit Driver(const std::vector<std::string>& env = {}, const std::string& cwd = "");
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  void send(const nlohmann::json& request);
  void send_raw(const std::string& line);
  // Next output line as JSON, or null once `timeout` passes without one.
  nlohmann::json next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Closes stdin, reads every remaining line, waits for the exit; returns the exit code.
  int finish(std::vector<nlohmann::json>* rest = nullptr);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

// Sends each request, closes stdin and returns every line, keyed by nothing: in output order.
std::vector<nlohmann::json> run_driver(const std::vector<nlohmann::json>& requests, int* exit_code = nullptr);

// The settlement line for `id` among `lines`, or null.
nlohmann::json settlement(const std::vector<nlohmann::json>& lines, int id);

}  // namespace velcor::test

// The test sshd for scripts (the window tests): prints one JSON line
// {"port", "user", "password", "home"} once it listens, or {"unavailable": WHY},
// and stops it when stdin closes. The line "pause" stops the processes of the
// connections open now (SIGSTOP), "resume" lets them go on; each is answered
// with one JSON line {"pause" or "resume": the number of processes}.

#include "support/sshd.hpp"

#include <pwd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

int main() {
  using velcor::test::TestSshd;
  if (auto why = velcor::test::sshd_unavailable()) {
    std::cout << nlohmann::json{{"unavailable", *why}}.dump() << std::endl;
    return 0;
  }
  const passwd* user = ::getpwnam(TestSshd::kUser);
  if (user == nullptr) {
    std::cout << nlohmann::json{{"unavailable", "no test user"}}.dump() << std::endl;
    return 0;
  }
  TestSshd sshd;
  std::cout << nlohmann::json{{"port", sshd.port()},
                              {"user", TestSshd::kUser},
                              {"password", TestSshd::kPassword},
                              {"home", std::string(user->pw_dir)}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "pause" && line != "resume") continue;
    const auto processes = sshd.connection_processes().size();
    if (line == "pause") {
      sshd.pause_connections();
    } else {
      sshd.resume_connections();
    }
    std::cout << nlohmann::json{{line, processes}}.dump() << std::endl;
  }
  return 0;
}

#pragma once
// The loopback port the page fetches held answers' slices from: any local user
// can reach it, so it serves only GETs without a body under a secret path,
// caps its connections, closes unfinished requests, and keeps listening
// whatever an accept does.

#include "lib/held_answers.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velcor::platform {

struct LoopbackPortLimits {
  // WebKit opens up to six connections to one host; the rest is room for its
  // reconnects. Past it a connection is closed as soon as it is accepted.
  std::size_t connections = 32;
  // For a request's head to come whole: from the accept, or from the end of
  // the connection's previous answer.
  std::chrono::milliseconds request_time{5000};
  // For one answer to be taken in.
  std::chrono::milliseconds answer_time{30000};
  std::size_t head_bytes = 8192;
  // The longest wait before accepting again after a failed accept.
  std::chrono::milliseconds accept_backoff{1000};
};

// 128 bits from the system's cryptographic source, written as 36 characters
// (hex digits in groups of 8-4-4-4-12).
[[nodiscard]] std::expected<std::string, std::string> random_path_secret();

// Whether `text` begins with "/" + `secret` + "/", compared in constant time.
[[nodiscard]] bool under_secret(std::string_view text, std::string_view secret);

class LoopbackPort {
 public:
  // Listens on 127.0.0.1 at a port the system picks and serves the slices of
  // `held` under "/SECRET/__bytes/ID/INDEX", each answer marked for `allow_origin`.
  static std::expected<std::unique_ptr<LoopbackPort>, std::string> start(std::shared_ptr<HeldAnswers> held,
                                                                         std::string allow_origin,
                                                                         LoopbackPortLimits limits = {});
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  ~LoopbackPort();  // closes every connection and ends the port's thread

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/SECRET/__bytes/": the page appends "ID/INDEX".
  const std::string& base_url() const;
  // Connections open now, and accepts that failed since the start.
  std::size_t open_connections() const;
  std::size_t failed_accepts() const;

  struct State;

 private:
  explicit LoopbackPort(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velcor::platform

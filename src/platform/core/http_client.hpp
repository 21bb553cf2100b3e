#pragma once
// One HTTPS POST over libcurl's multi interface, driven by the asynchronous
// runtime's sockets and timers: the caller's coroutine waits without any thread
// held, however long the server takes. Each call has its own client and
// connection, closed when the call ends.

#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velcor::platform {

struct HttpRequest {
  std::string url;  // https only
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  std::string ca_file;  // a PEM file of the CAs to trust; empty: the system's store
};

struct HttpReply {
  long status = 0;
  std::optional<std::string> content_type;  // the first Content-Type header of the final response
  std::string body;
  // Set when the status and headers arrived but the body could not be read whole.
  std::optional<std::string> body_error;
};

// Fails with the client's description when the request cannot be sent or no
// status and headers arrive. Header values holding control characters other
// than tab are refused before anything is sent; the description never quotes them.
asio::awaitable<std::expected<HttpReply, std::string>> http_post(HttpRequest request);

}  // namespace velcor::platform

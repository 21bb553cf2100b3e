#pragma once
// A local HTTPS stand-in for the chat-completions service, on 127.0.0.1 and a
// port picked at run time. Every request is recorded; the handler plays the reply.

#include "support/test_pki.hpp"

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velcor::test {

struct SeenRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as the server parsed them
  std::string body;
  int remote_port = 0;  // tells the connections apart

  // Every value of the header `name` (case-insensitive).
  std::vector<std::string> header(const std::string& name) const;
};

class AiServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  AiServer(const TestPki& pki, Handler handler, int threads = 16);
  ~AiServer();
  AiServer(const AiServer&) = delete;
  AiServer& operator=(const AiServer&) = delete;

  std::string url() const;  // the whole endpoint address
  int port() const { return port_; }
  std::vector<SeenRequest> requests() const;

 private:
  httplib::SSLServer server_;
  Handler handler_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

}  // namespace velcor::test

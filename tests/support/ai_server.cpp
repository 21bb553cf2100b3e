#include "support/ai_server.hpp"

#include <chrono>
#include <stdexcept>

namespace velcor::test {

// Both names are lowercased before comparing, so "Content-Type" matches "content-type". All
// matches come back in stored order, or an empty vector when none matches.
std::vector<std::string> SeenRequest::header(const std::string& name) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) out.push_back(v);
  }
  return out;
}

AiServer::AiServer(const TestPki& pki, Handler handler, int threads)
    : server_(pki.cert_file().c_str(), pki.key_file().c_str()), handler_(std::move(handler)) {
  if (!server_.is_valid()) throw std::runtime_error("test HTTPS server: bad certificate");
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  auto record = [this](const httplib::Request& req, httplib::Response& res) {
    SeenRequest seen{req.method, req.path, {req.headers.begin(), req.headers.end()}, req.body, req.remote_port};
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(std::move(seen));
    }
    handler_(req, res);
  };
  server_.Post(".*", record);
  server_.Get(".*", record);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTPS server: no port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

AiServer::~AiServer() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string AiServer::url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/openai/v1/chat/completions";
}

std::vector<SeenRequest> AiServer::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace velcor::test

#pragma once
// A scripted SFTP server on one end of a socket pair: each request it reads goes
// to a handler, which answers with whole reply frames (or none, or a hang-up).
// The client's end is a ChannelIo over an asio stream socket, so every fault
// travels as real bytes.

#include "ssh_manager/sftp_client.hpp"

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velcor::test {

using Bytes = std::vector<std::uint8_t>;

// One request as the server read it. INIT has no id: `id` holds its version.
struct SftpRequest {
  std::uint8_t type = 0;
  std::uint32_t id = 0;
  Bytes body;  // after the id

  // The n-th of the strings that open the body (path, handle, the rename's two paths).
  std::string string_at(std::size_t n = 0) const;
  // A READ's offset and length, after its handle.
  std::uint64_t read_offset() const;
  std::uint32_t read_length() const;
};

// Builds reply frames (length included).
struct Reply {
  static Bytes version(const std::vector<std::pair<std::string, std::string>>& extensions = {});
  static Bytes status(std::uint32_t id, std::uint32_t code, std::string_view message = "");
  static Bytes handle(std::uint32_t id, std::string_view handle);
  static Bytes data(std::uint32_t id, std::string_view bytes);
  struct Entry {
    std::string name;
    std::optional<std::uint64_t> size;
  };
  static Bytes name(std::uint32_t id, const std::vector<Entry>& entries);
  // An ATTRS reply; any attribute may be left out (the times go together, as
  // do the owner's uid and gid).
  static Bytes attrs(std::uint32_t id, std::optional<std::uint64_t> size, std::optional<std::uint32_t> permissions,
                     std::optional<std::uint32_t> mtime = std::nullopt, std::uint32_t atime = 0,
                     std::optional<std::pair<std::uint32_t, std::uint32_t>> owner = std::nullopt);
  static Bytes limits(std::uint32_t id, std::uint64_t packet, std::uint64_t read, std::uint64_t write,
                      std::uint64_t handles);
  static Bytes raw(std::uint8_t type, std::uint32_t id, const Bytes& body = {});
};

struct Action {
  std::vector<Bytes> frames;
  bool hang_up = false;  // after the frames: shut the socket both ways
};

class ScriptedSftpServer {
 public:
  using Handler = std::function<Action(const SftpRequest&)>;

  // The client end is made on `executor`.
  ScriptedSftpServer(asio::any_io_executor executor, Handler handler);
  ~ScriptedSftpServer();
  ScriptedSftpServer(const ScriptedSftpServer&) = delete;
  ScriptedSftpServer& operator=(const ScriptedSftpServer&) = delete;

  // The client's end; `fail_writes` makes its writes fail as a closed channel's do.
  ssh::ChannelIo channel();
  void fail_writes() { fail_writes_->store(true); }

  std::vector<SftpRequest> requests() const;
  // The requests once there are at least `n` (waits up to 5 s for them).
  std::vector<SftpRequest> wait_for_requests(std::size_t n);
  // Waits (up to 5 s) until the client ended its side; false when it did not.
  bool wait_for_eof();

 private:
  void serve();

  Handler handler_;
  int server_fd_ = -1;
  std::shared_ptr<asio::local::stream_protocol::socket> client_;
  std::shared_ptr<std::atomic<bool>> fail_writes_ = std::make_shared<std::atomic<bool>>(false);
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SftpRequest> requests_;
  bool eof_ = false;
  std::thread thread_;
};

// Runs `task` on `pool` and waits for its result.
template <class T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> task) {
  return asio::co_spawn(pool, std::move(task), asio::use_future).get();
}

}  // namespace velcor::test

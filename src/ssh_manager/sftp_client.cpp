#include "ssh_manager/sftp_client.hpp"

namespace velcor::ssh {

struct SftpSession {
  ChannelIo io;
  SftpOptions options;
};

asio::awaitable<std::expected<std::shared_ptr<SftpSession>, std::string>> start_sftp_session(ChannelIo io,
                                                                                            SftpOptions options) {
  auto s = std::make_shared<SftpSession>();
  s->io = std::move(io);
  s->options = options;
  co_return std::unexpected(std::string("SFTP is not available in this build yet"));
}

asio::awaitable<std::expected<std::vector<RemoteFileEntry>, std::string>> sftp_list_dir(SftpSession&, std::string) {
  co_return std::unexpected(std::string("SFTP is not available in this build yet"));
}

asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> sftp_read_file(SftpSession&, std::string) {
  co_return std::unexpected(std::string("SFTP is not available in this build yet"));
}

asio::awaitable<std::expected<void, std::string>> sftp_rename(SftpSession&, std::string, std::string) {
  co_return std::unexpected(std::string("SFTP is not available in this build yet"));
}

}  // namespace velcor::ssh

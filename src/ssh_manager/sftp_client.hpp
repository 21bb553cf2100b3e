#pragma once
// Our SFTP version 3 client over the byte stream of the "sftp" subsystem channel.
// libssh's own SFTP calls block without a time-out and lose the status texts,
// so the protocol is spoken here: one reader and one writer task per session,
// request ids, an answer time-out per request. The wire format is in
// sftp_codec, the session's plumbing in sftp_session; here are the operations.

#include "platform/core/read_identity.hpp"
#include "platform/core/settle.hpp"
#include "ssh_manager/sftp_codec.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velcor::ssh {

// The channel as a two-way byte stream; the SSH side supplies it.
struct ChannelIo {
  // Queues bytes for the channel; fails with "SendError: channel closed" once it is closed.
  std::function<asio::awaitable<std::expected<void, std::string>>(std::vector<std::uint8_t>)> write;
  // The next bytes from the server; an empty vector once the channel reached EOF or was closed.
  std::function<asio::awaitable<std::vector<std::uint8_t>>()> read;
  // Sends EOF on the channel and ends it (the session's release).
  std::function<void()> close;
};

inline constexpr std::chrono::seconds kSftpRequestTimeout{10};

struct SftpOptions {
  std::chrono::steady_clock::duration request_timeout = kSftpRequestTimeout;
};

// The remote identity and its verdicts live beside the local ones.
using platform::RemoteIdentity;
using platform::remote_state_differs;
using platform::same_remote_state;

struct RemoteRead {
  std::vector<std::uint8_t> content;
  RemoteIdentity identity;  // with the content's SHA-256
};

// A started SFTP session with its asynchronous lock. Dropping the last reference
// tells the tasks to finish: queued requests go out, then EOF, then the channel ends.
struct SftpSession;

// INIT/VERSION, then the limits query when the server offers it; then the session is
// ready. Runs the session's tasks on a strand of the calling coroutine's executor.
// Fails with the client's own text ("Timeout", "Unexpected packet", a status text...).
// Once started, a request unanswered within the time-out fails with "Timeout";
// so do, at once, the replies still awaited and the requests of operations that
// lined up for the lock before it, while the server sends nothing. Anything it
// sends ends that, and an operation that lines up later is always sent.
asio::awaitable<std::expected<std::shared_ptr<SftpSession>, std::string>> start_sftp_session(
    ChannelIo io, SftpOptions options = {});

// The operations of the remote-file commands. Each waits for the session's lock
// (no time limit) and holds it for its whole request sequence.
// A reply longer than the packet limit ends the session: the request fails with
// "Limit exceeded: reply exceeds packet limit", later ones with "session closed".
//
// A listing leaves out the names that are not valid UTF-8.
// A read opens regular files only (STAT before the open, FSTAT after it) and reads
// no further than the size the open file had; one more FSTAT after the last read
// tells whether the file changed meanwhile (its identity is then unsettled, as
// when fewer bytes than that size arrived). A file larger than `largest` (by
// its STAT or FSTAT size, or by the bytes read when the server sends none) is
// refused with platform::too_large_text, before its content is read.
//
// A rename given `as_read` first sends one STAT of `old_path` (links followed,
// as the read's open) and renames nothing when its answer differs from that
// identity: it fails with platform::kChangedSinceRead, or with the STAT's own
// failure. Otherwise the file is moved to a private name beside it (see
// platform::set_aside_name), judged there (its STAT again; when the attributes
// cannot tell, its bytes, read once more, must have the read's SHA-256) and
// then given the new name, or its old name back. So the file renamed is the
// file judged, whatever is renamed over `old_path` meanwhile. A name that
// cannot be given back because the server did not answer is given back
// before the session's next rename or listing.
asio::awaitable<std::expected<std::vector<RemoteFileEntry>, std::string>> sftp_list_dir(SftpSession& sftp,
                                                                                       std::string path);
asio::awaitable<std::expected<RemoteRead, std::string>> sftp_read_file(SftpSession& sftp, std::string path,
                                                                      std::uint64_t largest = UINT64_MAX);
asio::awaitable<std::expected<void, std::string>> sftp_rename(SftpSession& sftp, std::string old_path,
                                                             std::string new_path,
                                                             std::optional<RemoteIdentity> as_read = std::nullopt);

// A light look at a remote file for the settle rule: the attributes of the
// open file (FSTAT) and the bytes a look reads (platform::look_ranges, then
// platform::offset_range), by ranged reads; the file is never read whole.
// Refuses what a read refuses before its content is read.
struct RemoteLook {
  RemoteIdentity identity;
  platform::FileSample sample;
};
asio::awaitable<std::expected<RemoteLook, std::string>> sftp_look_at_file(SftpSession& sftp, std::string path,
                                                                          std::uint64_t largest = UINT64_MAX);

// A rename after `old_path` was read whole once more, all under the session's
// lock, the file set aside as for a rename given `as_read`: `check` is given
// that read (with its SHA-256) and renames nothing when it fails; a failure
// of the read itself is passed on. With `size` (the read compared with), a
// STAT that shows another size refuses at once, and no more than `size`
// bytes are read.
using RemoteContentCheck = std::function<std::expected<void, std::string>(const RemoteRead&)>;
asio::awaitable<std::expected<void, std::string>> sftp_rename_after_read(
    SftpSession& sftp, std::string old_path, std::string new_path, const RemoteContentCheck& check,
    std::optional<std::uint64_t> size = std::nullopt);

}  // namespace velcor::ssh

#pragma once
// The SFTP version 3 wire format: building requests, reading replies and their
// attributes, status texts. Pure: no I/O, no executor.

#include "platform/core/read_identity.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velcor::ssh {

inline constexpr std::uint32_t kSftpMaxPacketLength = 262144;
// Bytes of names and attributes one listing gathers before it fails (each NAME
// reply counts kSftpListingReplyCost as well, each entry what it holds beside
// its name): room for an archive folder of several hundred thousand entries,
// and a bound on a server that never ends its listing, also with empty
// replies or empty names.
inline constexpr std::uint64_t kSftpMaxListingBytes = 64ull << 20;
inline constexpr std::uint64_t kSftpListingReplyCost = 512;

// One entry of a remote listing.
struct RemoteFileEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
};

// One entry of a NAME reply: the decoded file name and the size attribute, if sent.
struct SftpDirEntry {
  std::string name;
  std::optional<std::uint64_t> size;
};

// What one listed entry holds in memory beside its name's bytes: its place among
// the gathered entries and in the answered list.
inline constexpr std::uint64_t kSftpListingEntryCost = sizeof(SftpDirEntry) + sizeof(RemoteFileEntry);

// `folder` without its trailing "/"s, "/", the name; the size or 0.
RemoteFileEntry remote_entry_from_dir_entry(std::string_view folder, const SftpDirEntry& entry);

// "{name}: {message}" for a status reply; the language tag plays no part.
std::string sftp_status_text(std::uint32_t code, std::string_view message);

}  // namespace velcor::ssh

// What the session and the operations share of the wire; not for callers.
namespace velcor::ssh::sftp {

// Packet types of protocol version 3 (and the vendor extended request/reply).
enum PacketType : std::uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kFstat = 8,
  kOpenDir = 11,
  kReadDir = 12,
  kStat = 17,
  kRename = 18,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

inline constexpr std::uint32_t kFxOk = 0;
inline constexpr std::uint32_t kFxEof = 1;
inline constexpr std::uint32_t kOpenRead = 0x1;
inline constexpr std::uint32_t kAttrSize = 0x1;
inline constexpr std::uint32_t kAttrUidGid = 0x2;
inline constexpr std::uint32_t kAttrPermissions = 0x4;
inline constexpr std::uint32_t kAttrTimes = 0x8;
inline constexpr std::uint32_t kAttrExtended = 0x80000000u;
inline constexpr std::uint32_t kFileTypeMask = 0170000;
inline constexpr std::uint32_t kRegularFile = 0100000;
inline constexpr std::uint32_t kDirectory = 0040000;

inline constexpr std::string_view kUnexpectedPacket = "Unexpected packet";
inline constexpr std::string_view kMalformedPacket = "Malformed packet";

using Bytes = std::vector<std::uint8_t>;
using Failure = std::unexpected<std::string>;

inline Failure fail(std::string_view text) { return Failure(std::string(text)); }

// A request: the length is patched in by `finish`; the id sits at offset 5.
class PacketWriter {
 public:
  explicit PacketWriter(std::uint8_t type, bool with_id = true) {
    bytes_.assign(4, 0);
    bytes_.push_back(type);
    if (with_id) u32(0);
  }
  PacketWriter& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  PacketWriter& u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
  }
  PacketWriter& str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Bytes finish() {
    const auto n = static_cast<std::uint32_t>(bytes_.size() - 4);
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return std::move(bytes_);
  }

 private:
  Bytes bytes_;
};

void patch_id(Bytes& packet, std::uint32_t id);

// Reads fields off a reply body; a read past the end sets `bad` and yields zeros.
class PacketReader {
 public:
  explicit PacketReader(std::span<const std::uint8_t> data) : data_(data) {}
  bool bad() const { return bad_; }
  bool at_end() const { return pos_ == data_.size(); }
  std::size_t position() const { return pos_; }

  std::uint32_t u32() { return static_cast<std::uint32_t>(be(4)); }
  std::uint64_t u64() { return be(8); }
  std::string str() {
    std::span<const std::uint8_t> raw = bytes();
    return std::string(raw.begin(), raw.end());
  }
  std::span<const std::uint8_t> bytes() {
    const std::uint32_t n = u32();
    if (bad_ || data_.size() - pos_ < n) {
      bad_ = true;
      return {};
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::uint64_t be(std::size_t n) {
    if (bad_ || data_.size() - pos_ < n) {
      bad_ = true;
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

// A reply: its type and the bytes after the request id (after the type for VERSION).
struct Packet {
  std::uint8_t type = 0;
  Bytes body;
};

// The attributes this client looks at; a server may leave any of them out.
struct Attrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint32_t> permissions;  // with the file type bits
  std::optional<std::uint32_t> mtime;
};

using Outcome = std::expected<Packet, std::string>;

// The access time is left out: the read itself may change it.
platform::RemoteIdentity identity_of(const Attrs& attrs);

// Reads an ATTRS block.
Attrs read_attrs(PacketReader& r);

// The failure text of a status reply, or "Malformed packet".
std::string status_failure(const Packet& p);

// The code of a status reply; nothing for another reply.
std::optional<std::uint32_t> status_code(const Packet& p);

// A HANDLE reply gives the handle; a status of any code, or another reply, fails.
std::expected<std::string, std::string> handle_of(const Outcome& reply);

// Ok: nothing. Another status: its text. Another reply: "Unexpected packet".
std::expected<void, std::string> status_ok(const Outcome& reply);

// The attributes an ATTRS reply carries, or why there are none.
std::expected<Attrs, std::string> attrs_reply(const Outcome& reply);

struct NameReply {
  std::vector<SftpDirEntry> entries;
  // The names and attribute blocks as sent, the left-out names included.
  std::uint64_t gathered_bytes = 0;
};

// A name that is not valid UTF-8 is left out: as text it would have to change,
// and its path would then name another file or none.
std::expected<NameReply, std::string> name_entries(const Packet& p);

}  // namespace velcor::ssh::sftp

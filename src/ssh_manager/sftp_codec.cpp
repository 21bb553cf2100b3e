/*
 * Encodes and decodes the SFTP version 3 wire format without any I/O. Requests are built with
 * PacketWriter, and patch_id later stamps each request's id into the finished bytes. Replies
 * arrive as a Packet (type plus body) and are read back with PacketReader: read_attrs decodes
 * attribute blocks, and the reply helpers turn a reply into a value or a failure text. A status
 * reply always becomes failure text through status_failure, except where status_ok accepts code 0.
 */
#include "ssh_manager/sftp_codec.hpp"

#include "lib/json.hpp"
#include "lib/text.hpp"

namespace velcor::ssh {

std::string sftp_status_text(std::uint32_t code, std::string_view message) {
  static constexpr std::string_view kNames[] = {"Ok",           "Eof",           "No such file",
                                                "Permission denied", "Failure",  "Bad message",
                                                "No connection", "Connection lost", "Operation unsupported"};
  // The code indexes the name table directly, so codes 0 to 8 get a name and any other gets
  // "Unknown". For example, code 2 with message "x" gives "No such file: x", and code 12 gives
  // "Unknown: x".
  std::string out(code < std::size(kNames) ? kNames[code] : std::string_view("Unknown"));
  out += ": ";
  out += message;
  return out;
}

RemoteFileEntry remote_entry_from_dir_entry(std::string_view folder, const SftpDirEntry& entry) {
  std::string_view base = folder;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  RemoteFileEntry out;
  out.name = entry.name;
  out.path = std::string(base) + "/" + entry.name;
  out.size = entry.size.value_or(0);
  return out;
}

}  // namespace velcor::ssh

namespace velcor::ssh::sftp {

void patch_id(Bytes& packet, std::uint32_t id) {
  // Offset 5 skips the 4-byte length and the 1-byte type that PacketWriter puts first. The id is
  // written big-endian, so 0x01020304 becomes the bytes 01 02 03 04.
  for (int i = 0; i < 4; ++i) packet[5 + i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
}

platform::RemoteIdentity identity_of(const Attrs& attrs) {
  platform::RemoteIdentity id;
  id.size = attrs.size;
  id.mtime = attrs.mtime;
  id.permissions = attrs.permissions;
  id.uid = attrs.uid;
  id.gid = attrs.gid;
  return id;
}

Attrs read_attrs(PacketReader& r) {
  Attrs attrs;
  // Each flag bit says which fields follow, and they must be read in this fixed order. A field
  // whose bit is clear stays empty in Attrs.
  const std::uint32_t flags = r.u32();
  if (flags & kAttrSize) attrs.size = r.u64();
  if (flags & kAttrUidGid) {
    attrs.uid = r.u32();
    attrs.gid = r.u32();
  }
  if (flags & kAttrPermissions) attrs.permissions = r.u32();
  if (flags & kAttrTimes) {
    r.u32();  // access time
    attrs.mtime = r.u32();
  }
  if (flags & kAttrExtended) {
    // Extended pairs are consumed only to move past them. The loop ends early once a read runs
    // past the body, so a huge count on a short body cannot spin.
    const std::uint32_t count = r.u32();
    for (std::uint32_t i = 0; i < count && !r.bad(); ++i) {
      r.bytes();
      r.bytes();
    }
  }
  return attrs;
}

std::string status_failure(const Packet& p) {
  PacketReader r(p.body);
  const std::uint32_t code = r.u32();
  // A status with no code at all is malformed. A missing message is not, because the at_end check
  // below covers that case.
  if (r.bad()) return std::string(kMalformedPacket);
  // A version 3 server may leave out the message and the language tag.
  std::string message = r.at_end() ? std::string() : r.str();
  if (r.bad()) return std::string(kMalformedPacket);
  return sftp_status_text(code, to_valid_utf8(message));
}

std::optional<std::uint32_t> status_code(const Packet& p) {
  if (p.type != kStatus) return std::nullopt;
  PacketReader r(p.body);
  const std::uint32_t code = r.u32();
  if (r.bad()) return std::nullopt;
  return code;
}

std::expected<std::string, std::string> handle_of(const Outcome& reply) {
  if (!reply) return Failure(reply.error());
  // A status reply fails here whatever its code, even Ok, since only a HANDLE carries the handle.
  if (reply->type == kStatus) return Failure(status_failure(*reply));
  if (reply->type != kHandle) return fail(kUnexpectedPacket);
  PacketReader r(reply->body);
  std::string handle = r.str();
  if (r.bad()) return fail(kMalformedPacket);
  return handle;
}

std::expected<void, std::string> status_ok(const Outcome& reply) {
  if (!reply) return Failure(reply.error());
  if (reply->type != kStatus) return fail(kUnexpectedPacket);
  auto code = status_code(*reply);
  // A status whose code cannot be read falls through to status_failure, which answers "Malformed
  // packet".
  if (code && *code == kFxOk) return {};
  return Failure(status_failure(*reply));
}

std::expected<NameReply, std::string> name_entries(const Packet& p) {
  PacketReader r(p.body);
  NameReply out;
  const std::uint32_t count = r.u32();
  // The count comes from the server, so the loop also stops at the first overrun, and the check
  // after the loop then fails the whole reply.
  for (std::uint32_t i = 0; i < count && !r.bad(); ++i) {
    SftpDirEntry e;
    e.name = r.str();
    r.bytes();  // the long listing line
    const std::size_t attrs_at = r.position();
    e.size = read_attrs(r).size;
    // Rejected names are counted too, so the listing bound still holds against invalid names. A
    // one-byte name with only a size attribute (4 flag bytes + 8 size bytes) adds
    // kSftpListingEntryCost + 1 + 12.
    out.gathered_bytes += kSftpListingEntryCost + e.name.size() + (r.position() - attrs_at);
    if (!r.bad() && is_valid_utf8(e.name)) out.entries.push_back(std::move(e));
  }
  if (r.bad()) return fail(kMalformedPacket);
  return out;
}

std::expected<Attrs, std::string> attrs_reply(const Outcome& reply) {
  if (!reply) return Failure(reply.error());
  if (reply->type == kStatus) return Failure(status_failure(*reply));
  if (reply->type != kAttrs) return fail(kUnexpectedPacket);
  PacketReader r(reply->body);
  Attrs attrs = read_attrs(r);
  if (r.bad()) return fail(kMalformedPacket);
  return attrs;
}

}  // namespace velcor::ssh::sftp

/*
 * Checks a server's host key against `HOME`/.ssh/known_hosts with trust on first use.
 * check_host_key builds the entry name, refuses host text that could break a line, and hands the
 * blocking file work to run_blocking. verify_known_host holds KNOWN_HOSTS_LOCK while it reads the
 * file, scans it with find_host_key and, only for a host with no entry at all, appends a new line.
 * Entries match by plain name ignoring ASCII case or by a hashed "|1|salt|hash" name, and key data
 * is compared after Base64 decoding.
 */
#include "ssh_manager/known_hosts.hpp"

#include "lib/runtime.hpp"
#include "lib/text.hpp"
#include "platform/core/os_error.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velcor::ssh {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Splits on runs of spaces and tabs, so leading, trailing or repeated blanks never yield an empty
// field; a blank line yields no fields.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// "|1|salt|hash": HMAC-SHA1 of the name keyed with the salt.
bool hashed_name_matches(std::string_view pattern, std::string_view name) {
  // Only hashed names of the "|1|" form are tried; any other pattern is no match.
  if (pattern.substr(0, 3) != "|1|") return false;
  std::string_view rest = pattern.substr(3);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decode_base64(rest.substr(0, bar));
  auto hash = decode_base64(rest.substr(bar + 1));
  if (!salt || !hash) return false;
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int out_len = 0;
  if (!HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
            reinterpret_cast<const unsigned char*>(name.data()), name.size(), out.data(), &out_len)) {
    return false;
  }
  // A decoded hash whose length differs from the HMAC output never matches; the cast compares the
  // decoded chars as unsigned bytes.
  return out_len == hash->size() && std::equal(hash->begin(), hash->end(), out.begin(),
                                               [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; });
}

// The host field is a comma-separated list; each name is tried plainly, then as a hashed name
// against the entry name as given and lowered. Example: field "a,[b]:2222" matches entry name
// "[B]:2222" on its second name.
bool host_field_names(std::string_view field, std::string_view entry_name) {
  std::string lowered = ascii_lower(entry_name);
  std::size_t start = 0;
  for (;;) {
    auto comma = field.find(',', start);
    std::string_view name = field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (equals_ignoring_ascii_case(name, entry_name)) return true;
    if (hashed_name_matches(name, entry_name) || hashed_name_matches(name, lowered)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

struct FileText {
  std::string text;
  std::string error;  // empty when read (a missing file reads as empty)
};

// A missing file, or a path component that is not a directory, reads as empty text with no error,
// so a first connection ends in unknown_host; other open or read failures set `error`.
FileText read_file_text(const std::string& path) {
  FileText out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) out.error = platform::last_os_error_text();
    return out;
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // Reads are retried on EINTR and repeated until end of file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = platform::last_os_error_text();
      break;
    }
    if (n == 0) break;
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> append_line(const std::string& folder, const std::string& path, std::string line) {
  // Creates only the .ssh folder itself with mode 0700; an existing folder is left as it is, and a
  // missing home fails here.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(platform::last_os_error_text());
  // O_APPEND puts every write at the current end of the file; a new file gets mode 0600.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::last_os_error_text());
  struct stat st {};
  // If the file does not end with a line feed, one is put before the new entry so it does not join
  // the last line; if fstat or pread fails, none is added.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  std::size_t done = 0;
  // Loops over partial writes; a write of zero bytes is taken as failure.
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string error = platform::last_os_error_text();
      ::close(fd);
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing close is reported too, so a write error that surfaces only then is not lost.
  if (::close(fd) != 0) return std::unexpected(platform::last_os_error_text());
  return {};
}

}  // namespace

// The mutex is created on the first call and never deleted, so every caller gets the same one. It
// orders checks inside this process only.
std::mutex& KNOWN_HOSTS_LOCK() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Example: ("h", 22) gives "h"; ("h", 2222) gives "[h]:2222".
std::string known_hosts_entry_name(std::string_view host, std::uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::optional<std::string> unsafe_host_text(std::string_view host) {
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    // Rejects bytes below 0x20 (tab, line feed and carriage return among them), DEL, space and
    // comma; bytes of 0x80 and above pass.
    if (u < 0x20 || u == 0x7f || c == ' ' || c == ',') {
      return std::string("Invalid host name: it holds white space, a comma or a control character");
    }
  }
  return std::nullopt;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Input must be non-empty and a multiple of four characters, so "" decodes to nothing.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the end, in the last two places.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
        continue;
      }
      // Once a '=' has appeared, any later data character makes the whole text invalid.
      if (pad) return std::nullopt;
      auto pos = kAlphabet.find(c);
      if (pos == std::string_view::npos) return std::nullopt;
      v[j] = static_cast<int>(pos);
    }
    // Four 6-bit values pack into 24 bits, and each '=' drops one trailing byte. Example: "QQ=="
    // gives values 16,16,0,0, triple 0x410000, one byte 0x41.
    unsigned triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((triple >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
  }
  return out;
}

// Each group of three bytes becomes four characters, with '=' for the bytes past the end. Example:
// the byte 0x41 gives n = 0x410000, indices 16 and 16, and so "QQ==".
std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

HostKeyLookup find_host_key(std::string_view file_text, std::string_view entry_name, const ServerKey& key) {
  std::string_view blob(reinterpret_cast<const char*>(key.blob.data()), key.blob.size());
  bool any_entry = false;
  std::size_t first_same_type = 0;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  // Every line counts toward line_number, blank and comment lines included, so reported numbers
  // start at 1 and match the file.
  while (pos < file_text.size()) {
    auto end = file_text.find('\n', pos);
    std::string_view line = file_text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? file_text.size() : end + 1;
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto fields = split_fields(line);
    // front() is safe because split_fields never returns an empty field.
    if (fields.empty() || fields[0].front() == '#') continue;  // blank or comment
    if (fields.size() < 3) continue;                           // malformed
    auto data = decode_base64(fields[2]);
    if (!data) continue;  // malformed
    if (!host_field_names(fields[0], entry_name)) continue;

    any_entry = true;
    // Any entry naming the host sets any_entry, whatever its key type.
    if (fields[1] != key.type_name) continue;
    if (*data == blob) return {HostKeyLookup::Outcome::known, line_number};
    // Zero means "none yet", since line numbers start at 1.
    if (first_same_type == 0) first_same_type = line_number;
  }
  if (first_same_type != 0) return {HostKeyLookup::Outcome::changed, first_same_type};
  // The host is listed only with other key types: the check refuses, and nothing is appended.
  if (any_entry) return {HostKeyLookup::Outcome::other_types_only, 0};
  return {HostKeyLookup::Outcome::unknown_host, 0};
}

std::string known_hosts_line(std::string_view entry_name, const ServerKey& key) {
  std::string_view blob(reinterpret_cast<const char*>(key.blob.data()), key.blob.size());
  // The new entry always uses the plain entry name, never a hashed one.
  return std::string(entry_name) + " " + key.type_name + " " + encode_base64(blob) + "\n";
}

std::expected<bool, std::string> verify_known_host(const std::string& home, std::string_view entry_name,
                                                   const ServerKey& key) {
  std::string folder = home + "/.ssh";
  std::string path = folder + "/known_hosts";
  // Held across both the read and the append, so two checks in this process cannot both append the
  // same new host.
  std::lock_guard lock(KNOWN_HOSTS_LOCK());
  FileText file = read_file_text(path);
  if (!file.error.empty()) return std::unexpected(file.error);
  HostKeyLookup found = find_host_key(file.text, entry_name, key);
  switch (found.outcome) {
    case HostKeyLookup::Outcome::known:
      return true;
    case HostKeyLookup::Outcome::changed:
      return std::unexpected("Key changed, line " + std::to_string(found.line));
    case HostKeyLookup::Outcome::other_types_only:
      return false;
    case HostKeyLookup::Outcome::unknown_host:
      break;
  }
  // A first-seen host is accepted only if its line was written; a failed append turns into an
  // error.
  auto appended = append_line(folder, path, known_hosts_line(entry_name, key));
  if (!appended) return std::unexpected(appended.error());
  return true;
}

asio::awaitable<std::expected<bool, std::string>> SshClientHandler::check_host_key(ServerKey key) const {
  std::string entry_name = known_hosts_entry_name(host, port);
  if (auto unsafe = unsafe_host_text(host)) co_return std::unexpected(*unsafe);
  // HOME is read here and copied into the job, so the job does not depend on the pointer getenv
  // returned.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') co_return std::unexpected(std::string("No home directory when saving host key"));

  // The job captures its data by value, so it holds its own copies while run_blocking runs it.
  auto job = [home = std::string(home), entry_name, key = std::move(key)]() {
    return verify_known_host(home, entry_name, key);
  };
  co_return co_await run_blocking(std::move(job));
}

}  // namespace velcor::ssh

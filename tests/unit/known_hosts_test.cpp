// Known-hosts reading and appending without a server.

#include "ssh_manager/known_hosts.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace velcor::ssh {
namespace {

// Turns a key type name and base64 key text into a ServerKey, copying the decoded bytes into the
// key's byte vector; every constant below is passed through it.
ServerKey key_of(std::string type, std::string base64) {
  auto blob = decode_base64(base64);
  EXPECT_TRUE(blob) << base64;
  return ServerKey{std::move(type), std::vector<std::uint8_t>(blob->begin(), blob->end())};
}

// Two distinct keys of one type and one key of another type, used to tell a known key from a
// changed one and from a host recorded only under other key types.
const std::string kEd = "AAAAC3NzaC1lZDI1NTE5AAAAIIl6LCaYG0LRMVrEyR0TYTobBISghovNrP2saNv2J0W3";
const std::string kEdOther = "AAAAC3NzaC1lZDI1NTE5AAAAIGa6s3sNbSh2h0l0y2o9bTqz7pkgVxw0nV5QbtMGJmHZ";
const std::string kEcdsa =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBEiVD9FWt9B0SiJ3kETmdgnL4gM6tqmH+hTSnOhO5UW5d0Uz"
    "tF07c/biiuL5M/809thftKCJLpvSqZ2pLl5957g=";

// Port 22 keeps the host exactly as written, letter case included. Any other port, including 0 and
// 65535, wraps the host in brackets and appends ":port".
TEST(KnownHosts, EntryNames) {
  EXPECT_EQ(known_hosts_entry_name("Example.COM", 22), "Example.COM");
  EXPECT_EQ(known_hosts_entry_name("example.com", 2222), "[example.com]:2222");
  EXPECT_EQ(known_hosts_entry_name("::1", 0), "[::1]:0");
  EXPECT_EQ(known_hosts_entry_name("10.0.0.1", 65535), "[10.0.0.1]:65535");
}

// Whitespace, commas, NUL, DEL and other control bytes, and leading or trailing spaces would split
// or corrupt a known-hosts line, so they are flagged. Brackets, colons, at signs, UTF-8 bytes and
// even the empty string pass.
TEST(KnownHosts, HostTextsThatCannotStandInALine) {
  // The explicit length 5 keeps the embedded NUL and the "st" after it inside the string.
  for (std::string bad : std::vector<std::string>{"a b", "a\tb", "a,b", "host\n", "\rhost", std::string("ho\0st", 5), "del\x7f", " host", "host "}) {
    EXPECT_TRUE(unsafe_host_text(bad)) << bad;
  }
  for (std::string good : std::vector<std::string>{"host", "Host.Example", "::1", "[::1]", "h\xc3\xa9te", "user@host", ""}) {
    EXPECT_FALSE(unsafe_host_text(good)) << good;
  }
}

// Decoding accepts only whole four-character groups with padding at the very end. Missing padding,
// padding in the middle or followed by data, three pad signs, stray symbols, spaces, line feeds
// and empty input all fail.
TEST(KnownHosts, Base64IsStrict) {
  EXPECT_EQ(decode_base64("aGk="), "hi");
  EXPECT_EQ(decode_base64("aGkh"), "hi!");
  EXPECT_EQ(decode_base64("aA=="), "h");
  for (const char* bad : {"", "aGk", "aG=k", "a===", "aGk=aGk=", "aGk*", "aGk =", "aGk\n"}) {
    EXPECT_FALSE(decode_base64(bad)) << bad;
  }
  EXPECT_EQ(encode_base64("hi!"), "aGkh");
  EXPECT_EQ(encode_base64("h"), "aA==");
  // Round trip: a real key decoded, re-encoded and decoded again gives the same bytes.
  EXPECT_EQ(*decode_base64(kEcdsa), *decode_base64(encode_base64(*decode_base64(kEcdsa))));
}

// Every case looks up "[h]:2222" with the ed25519 key. A matching entry anywhere wins over an
// earlier mismatch. Entries for the host under other key types only, including a type name in
// other case, give other_types_only. Names compare without letter case, and a hashed name is
// matched through its salt.
TEST(KnownHosts, FindTheKeyOfAHost) {
  using O = HostKeyLookup::Outcome;
  const ServerKey ed = key_of("ssh-ed25519", kEd);
  struct Case {
    const char* what;
    std::string file;
    O outcome;
    std::size_t line;
  };
  // line is checked only for changed. It counts every physical line, including comment, blank,
  // malformed and badly encoded ones, and names the first mismatching entry: 6 here, not 7.
  const Case cases[] = {
      {"empty file", "", O::unknown_host, 0},
      {"same key", "[h]:2222 ssh-ed25519 " + kEd + "\n", O::known, 1},
      {"letter case of the name", "[H]:2222 ssh-ed25519 " + kEd + " a comment\n", O::known, 1},
      {"one of several names", "x,[h]:2222,y ssh-ed25519 " + kEd + "\n", O::known, 1},
      {"port 22 name is another entry", "h ssh-ed25519 " + kEd + "\n", O::unknown_host, 0},
      {"a name that only begins alike", "[h]:22220 ssh-ed25519 " + kEd + "\n", O::unknown_host, 0},
      {"changed key counts every line",
       "# c\n\n \t\nonly two\n[h]:2222 ssh-ed25519 notbase64!\n[h]:2222 ssh-ed25519 " + kEdOther +
           "\n[h]:2222 ssh-ed25519 " + kEdOther + "\n",
       O::changed, 6},
      {"changed, then the same key later", "[h]:2222 ssh-ed25519 " + kEdOther + "\n[h]:2222 ssh-ed25519 " + kEd,
       O::known, 2},
      {"another type only", "[h]:2222 ecdsa-sha2-nistp256 " + kEcdsa + "\n", O::other_types_only, 0},
      {"type names compare exactly", "[h]:2222 SSH-ED25519 " + kEd + "\n", O::other_types_only, 0},
      {"CRLF lines and tabs", "a ssh-ed25519 " + kEdOther + "\r\n\t[h]:2222\tssh-ed25519\t" + kEd + "\r\n",
       O::known, 2},
      {"commented-out entry", "#[h]:2222 ssh-ed25519 " + kEd + "\n", O::unknown_host, 0},
      // "|1|salt|hash": HMAC-SHA1 of "[h]:2222" keyed with the salt
      {"hashed name", "|1|c2FsdHNhbHRzYWx0c2FsdHNhbHQ=|j+qxZD+ImlZiI17ZZN0LvGdl0+k= ssh-ed25519 " + kEd + "\n",
       O::known, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostKeyLookup found = find_host_key(c.file, "[h]:2222", ed);
    EXPECT_EQ(found.outcome, c.outcome);
    if (c.outcome == O::changed) {
      EXPECT_EQ(found.line, c.line);
    }
  }
}

// verify_known_host succeeds for a known host and for a first-seen one, which it appends. A fresh
// home gets .ssh at 0700 and known_hosts at 0600. Looking up "[H]:2222" afterwards matches the
// stored "[h]:2222", so no second line is written.
TEST(KnownHosts, FirstSeenHostIsAppendedAndNothingElseChanges) {
  test::TempFolder home;
  const ServerKey ed = key_of("ssh-ed25519", kEd);
  const std::string line = "[h]:2222 ssh-ed25519 " + kEd + "\n";

  // No .ssh folder: made 0700, the file 0600 with exactly one line.
  ASSERT_EQ(verify_known_host(home.path(), "[h]:2222", ed), true);
  EXPECT_EQ(home.read(".ssh/known_hosts"), line);
  struct stat st {};
  ASSERT_EQ(::stat((home / ".ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home / ".ssh/known_hosts").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(verify_known_host(home.path(), "[H]:2222", ed), true);
  EXPECT_EQ(home.read(".ssh/known_hosts"), line);

  struct Case {
    const char* what;
    std::string before;
    std::string after;
  };
  // Each case keeps the existing text byte for byte and appends one LF-terminated line, first
  // adding a line feed when the file lacks a final one. A CRLF file still gets a plain LF line.
  const Case cases[] = {
      {"no final line feed", "a ssh-ed25519 " + kEd, "a ssh-ed25519 " + kEd + "\n" + line},
      {"CRLF file gets an LF line", "a ssh-ed25519 " + kEd + "\r\n", "a ssh-ed25519 " + kEd + "\r\n" + line},
      {"malformed and comment lines stay", "# x\nbroken\n", "# x\nbroken\n" + line},
      {"empty file", "", line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    home.write(".ssh/known_hosts", c.before);
    ASSERT_EQ(verify_known_host(home.path(), "[h]:2222", ed), true);
    EXPECT_EQ(home.read(".ssh/known_hosts"), c.after);
  }

  // A changed key is refused with the line of the mismatching entry, counting the comment line,
  // and the file is left exactly as it was.
  home.write(".ssh/known_hosts", "# x\n[h]:2222 ssh-ed25519 " + kEdOther + "\n");
  auto changed = verify_known_host(home.path(), "[h]:2222", ed);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Key changed, line 2");
  EXPECT_EQ(home.read(".ssh/known_hosts"), "# x\n[h]:2222 ssh-ed25519 " + kEdOther + "\n");
}

// File errors come back as the system's message with its errno number. Writing a file inside
// known_hosts turns that path into a folder, and a missing home gives ENOENT.
TEST(KnownHosts, FileErrorsAreTheSystemsText) {
  test::TempFolder home;
  const ServerKey ed = key_of("ssh-ed25519", kEd);
  home.write(".ssh/known_hosts/inside", "");  // a folder where the file should be
  auto result = verify_known_host(home.path(), "h", ed);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Is a directory (os error 21)");

  auto missing_home = verify_known_host(home / "gone", "h", ed);
  ASSERT_FALSE(missing_home);
  EXPECT_EQ(missing_home.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velcor::ssh

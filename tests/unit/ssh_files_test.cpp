// The remote-file commands: their pure parts, then against a real sshd (internal-sftp).

#include "commands/commands.hpp"
#include "commands/ssh_files.hpp"
#include "lib/runtime.hpp"
#include "platform/core/read_identity.hpp"
#include "platform/core/settle.hpp"
#include "support/driver.hpp"
#include "support/pages.hpp"
#include "support/sshd.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace velcor {
namespace {

using ssh::RemoteFileEntry;
using test::TestSshd;

// ---- pure parts ------------------------------------------------------------------------

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Standard base64 with '=' padding: one byte left over after whole groups of three gives two '=',
// two bytes give one, and none left gives none. Example: "f" is 0x66 = 011001 10, padded with four
// zero bits, so the values are 25 and 32, giving "Zg" then "==". The case with 0x00, 0xff and 0xfe
// checks that high bytes are taken as unsigned.
TEST(RemoteFiles, Base64) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj<<>>endobj", "JVBERi0xLjcKJeLjz9MKMSAwIG9iajw8Pj5lbmRvYmo="},
  };
  // The failure note gives only the input's length, since several inputs hold bytes that would
  // print badly.
  for (const auto& c : cases) {
    EXPECT_EQ(commands::encode_base64(bytes_of(c.in)), c.out) << c.in.size() << " bytes";
  }
  // Pins the sample's length: 32 bytes are ten whole groups plus two bytes, so its encoding ends
  // in exactly one '='.
  EXPECT_EQ(std::string_view("%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj<<>>endobj").size(), 32u);
  // 33 bytes: eleven whole groups, no padding
  EXPECT_EQ(commands::encode_base64(bytes_of(std::string(33, '\xff'))), std::string(44, '/'));
}

// Only names ending in ".pdf", in any letter case, are kept, and in input order. "a.pd", a bare
// "pdf", "x.pdf.tmp" and "x.pdf " with its trailing space fall out, while ".pdf" alone and
// non-ASCII UTF-8 names stay.
TEST(RemoteFiles, PdfFilterKeepsOrderAndNames) {
  std::vector<RemoteFileEntry> in;
  for (const char* n : {"REPORT.PDF", "pdf", "b.Pdf", "a.pd", ".pdf", "x.pdf.tmp", "x.pdf ", "old.pdf",
                        "r\xc3\xa9sum\xc3\xa9.pdf", "\xef\xbf\xbd.PDF"}) {
    // Every entry gets size 1 and a path under /d, so only the name can decide the filter.
    in.push_back({n, std::string("/d/") + n, 1});
  }
  std::vector<std::string> kept;
  for (const auto& e : commands::pdf_entries_only(in)) kept.push_back(e.name);
  EXPECT_EQ(kept, (std::vector<std::string>{"REPORT.PDF", "b.Pdf", ".pdf", "old.pdf", "r\xc3\xa9sum\xc3\xa9.pdf",
                                            "\xef\xbf\xbd.PDF"}));
}

// The joined path keeps one slash between folder and name however many the folder ends with. An
// empty or all-slash folder means the root, and a relative folder stays relative.
TEST(RemoteFiles, EntryPathsAndJson) {
  const struct {
    std::string folder, path;
  } cases[] = {{"/", "/a.pdf"},          {"", "/a.pdf"},           {"///", "/a.pdf"},
               {"/home/u/pdfs", "/home/u/pdfs/a.pdf"}, {"/home/u/pdfs/", "/home/u/pdfs/a.pdf"},
               {"/home/u/pdfs//", "/home/u/pdfs/a.pdf"}, {"pdfs", "pdfs/a.pdf"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ssh::remote_entry_from_dir_entry(c.folder, {"a.pdf", std::nullopt}).path, c.path) << c.folder;
  }
  // The largest 64-bit size checks that the JSON writes every digit rather than a rounded floating
  // value. The quote in the name checks escaping in both name and path.
  auto e = ssh::remote_entry_from_dir_entry("/d", {"q\"x.pdf", 18446744073709551615ull});
  EXPECT_EQ(to_compact_json(commands::remote_entries_to_json({e})),
            R"([{"name":"q\"x.pdf","path":"/d/q\"x.pdf","size":18446744073709551615}])");
  // A directory entry with no size becomes size 0.
  EXPECT_EQ(ssh::remote_entry_from_dir_entry("/d", {"n", std::nullopt}).size, 0u);
}

// The target replaces what follows the last '/' with the new name and does no further cleanup:
// "//" and ".." stay, and a name holding '/' is kept as given. An empty name leaves the trailing
// slash. A path with no '/' gets "./" in front, and backslashes do not count as '/'.
TEST(RemoteFiles, RenameTargets) {
  const struct {
    std::string old_path, name, target;
  } cases[] = {
      {"/home/user/pdfs/a.pdf", "b.pdf", "/home/user/pdfs/b.pdf"},
      {"/a.pdf", "b.pdf", "/b.pdf"},
      {"a.pdf", "b.pdf", "./b.pdf"},
      {"dir/a.pdf", "b.pdf", "dir/b.pdf"},
      {"/data/in/", "b.pdf", "/data/in/b.pdf"},
      {"/data//a.pdf", "b.pdf", "/data//b.pdf"},
      {"C:\\docs\\a.pdf", "b.pdf", "./b.pdf"},
      {"/x/a.pdf", "sub/b.pdf", "/x/sub/b.pdf"},
      {"/x/a.pdf", "", "/x/"},
      {"", "b.pdf", "./b.pdf"},
      {"/x/../a.pdf", " b .pdf", "/x/../ b .pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::renamed_remote_path(c.old_path, c.name), c.target) << c.old_path << " + " << c.name;
  }
}

// The comparison drops repeated slashes, "." segments, a trailing slash and a leading "./". It
// does not resolve "..", keeps letter case and keeps absolute paths apart from relative ones;
// "/x/" against "/x/a.pdf" shows a folder never matches its child.
TEST(RemoteFiles, SameRemotePaths) {
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/d/a.pdf", "/d/a.pdf", true},
      {"/d//a.pdf", "/d/a.pdf", true},
      {"/d/./a.pdf", "/d/a.pdf", true},
      {"/d/a.pdf/", "/d/a.pdf", true},
      {"a.pdf", "./a.pdf", true},
      {"dir/a.pdf", ".//dir/a.pdf", true},
      {"/d/a.pdf", "/d/A.pdf", false},
      {"/d/a.pdf", "/d/b.pdf", false},
      {"/a.pdf", "a.pdf", false},
      {"/d/../a.pdf", "/a.pdf", false},
      {"/x/a.pdf", "/x/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commands::same_remote_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    // Each pair is checked both ways, so the comparison must give the same answer in either order.
    EXPECT_EQ(commands::same_remote_path(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// Codes 0 to 8 each have a name and code 9 falls to "Unknown"; the message follows the name after
// ": ".
TEST(RemoteFiles, StatusNames) {
  const char* names[] = {"Ok",          "Eof",          "No such file",    "Permission denied",    "Failure",
                         "Bad message", "No connection", "Connection lost", "Operation unsupported", "Unknown"};
  for (std::uint32_t code = 0; code < 10; ++code) {
    EXPECT_EQ(ssh::sftp_status_text(code, "m"), std::string(names[code]) + ": m");
  }
}

// ---- against a real sshd ------------------------------------------------------------------

template <class T>
T run_sync(asio::awaitable<T> task) {
  // Spawns the coroutine on the shared task pool and blocks the calling thread on the future until
  // it ends. An exception from the coroutine is rethrown by get().
  return asio::co_spawn(task_pool(), std::move(task), asio::use_future).get();
}

// Test-side decoder used to check what the commands encode. Each character adds six bits, and once
// eight or more bits are pending the top eight are emitted. The first character outside the
// alphabet, such as '=' padding, ends decoding, and any leftover bits are dropped. Example "Zg==":
// Z=25 and g=32 give acc=25*64+32=1632 with 12 bits pending, so the byte is (1632>>4)&0xff=102,
// which is 'f'.
std::string decode_base64(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) break;
    // acc may wrap on overflow without harm: at most 13 bits are pending after the shift, and only
    // those low bits are ever read.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// A folder the test user owns, with what the listings need.
class RemoteFolder {
 public:
  // Looks up the sshd test user so the folder and every file made here can be handed to that user;
  // if the user is not found, uid_ and gid_ stay 0. The folder is set to 0755 and owned by that
  // user so the session can create and rename entries in it.
  RemoteFolder() {
    const passwd* pw = ::getpwnam(TestSshd::kUser);
    if (pw) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    }
    own(dir.path(), 0755);
  }
  std::string path() const { return dir.path(); }
  // The sshd runs on this machine, so the local path built here is also the path the remote
  // commands are given.
  std::string operator/(const std::string& name) const { return dir / name; }
  // Each file is given to the test user with mode 0644 so the session can read it and rename it
  // within the folder.
  void file(const std::string& name, const std::string& content) const {
    dir.write(name, content);
    own(dir / name, 0644);
  }
  // With owned false the folder keeps the test process's owner, so mode 0700 shuts the sshd user
  // out. The mode is applied in both cases.
  void folder(const std::string& name, mode_t mode = 0755, bool owned = true) const {
    std::filesystem::create_directories(dir / name);
    if (owned) own(dir / name, mode);
    ::chmod((dir / name).c_str(), mode);
  }
  bool exists(const std::string& name) const { return dir.exists(name); }
  std::string read(const std::string& name) const { return dir.read(name); }

 private:
  // A chown failure is recorded as a test failure but does not stop the test. Chown to another
  // user needs privileges.
  void own(const std::string& p, mode_t mode) const {
    if (::chown(p.c_str(), uid_, gid_) != 0) ADD_FAILURE() << "chown " << p;
    ::chmod(p.c_str(), mode);
  }
  // The temporary folder whose path serves as the remote folder in every test.
  test::TempFolder dir;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// Each test gets its own HOME, its own sshd and a fresh connection through the commands' one
// session. The RemoteFolder member is built with the fixture, before SetUp runs.
class RemoteFilesSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip comes first, so sshd stays null and TearDown sends no disconnect.
    if (auto why = test::sshd_unavailable()) GTEST_SKIP() << *why;
    ::setenv("HOME", home.path().c_str(), 1);
    // HOME already points at the fresh temporary folder before the server starts and the
    // connection is made.
    sshd = std::make_unique<TestSshd>();
    // Connects by password to the loopback address on this sshd's port; every later command in the
    // test uses this session.
    auto connected = run_sync(commands::ssh_connect("127.0.0.1", sshd->port(), TestSshd::kUser,
                                                    std::string(TestSshd::kPassword)));
    ASSERT_TRUE(connected) << connected.error();
  }
  void TearDown() override {
    // The result is ignored, since a test may already have disconnected or lost the connection.
    if (sshd) (void)run_sync(commands::ssh_disconnect());
  }

  // Each helper runs one command to completion; a token left empty means the call carries none.
  CommandResult list(const std::string& path) { return run_sync(commands::ssh_list_files(path)); }
  CommandResult read(const std::string& path, std::optional<std::string> token = std::nullopt) {
    return run_sync(commands::ssh_read_file(path, std::move(token)));
  }
  CommandResult rename(const std::string& from, const std::string& name,
                       std::optional<std::string> token = std::nullopt) {
    return run_sync(commands::ssh_rename_file(from, name, std::move(token)));
  }

  test::TempFolder home;
  std::unique_ptr<TestSshd> sshd;
  RemoteFolder remote;
};

// Listing keeps any entry whose name ends in ".pdf", the folder old.pdf included. It leaves out
// other names, the name that is not UTF-8 and anything inside sub.
TEST_F(RemoteFilesSshd, ListsThePdfEntriesOfAFolder) {
  remote.file("a.pdf", "%PDF-a");
  remote.file("B.PDF", std::string(12345, 'b'));
  remote.file("notes.txt", "n");
  remote.file("with space.pdf", "ws");
  remote.file("bad\xff\xfe.pdf", "x");
  remote.folder("old.pdf");
  remote.folder("sub");
  remote.file("sub/inner.pdf", "i");
  remote.folder("empty");

  // Trailing slashes on the folder must not change the answer or the paths built from it.
  for (const char* suffix : {"", "/", "//"}) {
    SCOPED_TRACE(suffix);
    auto answer = list(remote.path() + suffix);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["ok"], true);
    // The entries go into a std::map so names compare in byte order, where "B.PDF" sorts before
    // "a.pdf", whatever order the server gave.
    std::map<std::string, Json> by_name;
    for (const auto& e : (*answer)["files"]) by_name[e["name"].get<std::string>()] = e;
    std::vector<std::string> names;
    for (const auto& [n, e] : by_name) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"B.PDF", "a.pdf", "old.pdf", "with space.pdf"}));
    // The size is the file's byte count: 12345 here, and 6 for "%PDF-a".
    EXPECT_EQ(by_name["B.PDF"]["size"], 12345);
    EXPECT_EQ(by_name["a.pdf"]["path"], remote / "a.pdf");
    EXPECT_EQ(by_name["with space.pdf"]["path"], remote / "with space.pdf");
    // The answer's keys in byte order, the size in full digits.
    EXPECT_EQ(to_compact_json(by_name["a.pdf"]), R"({"name":"a.pdf","path":")" + (remote / "a.pdf") + R"(","size":6})");
  }
  // An empty folder still answers with a "files" key holding an empty array rather than leaving
  // the key out.
  auto empty = list(remote / "empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(to_compact_json(*empty), R"({"files":[],"ok":true})");
}

// A read and a rename by the U+FFFD name must reach only the file with that exact name; the two
// other files are checked afterwards to hold their own bytes.
TEST_F(RemoteFilesSshd, NamesThatAreNotUtf8AreNeverListed) {
  // As text, both would read as the third name and act on its file.
  remote.file("\xff.pdf", "FF");
  remote.file("\xfe.pdf", "FE");
  remote.file("\uFFFD.pdf", "REAL");
  remote.file("plain.pdf", "P");

  auto listed = list(remote.path());
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> paths;
  for (const auto& e : (*listed)["files"]) paths.push_back(e["path"].get<std::string>());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{remote / "plain.pdf", remote / "\uFFFD.pdf"}));

  auto real = read(remote / "\uFFFD.pdf");
  ASSERT_TRUE(real) << real.error();
  EXPECT_EQ(decode_base64((*real)["buffer"].get<std::string>()), "REAL");
  auto renamed = rename(remote / "\uFFFD.pdf", "renamed.pdf");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(remote.read("renamed.pdf"), "REAL");
  EXPECT_EQ(remote.read("\xff.pdf"), "FF");
  EXPECT_EQ(remote.read("\xfe.pdf"), "FE");
}

// Errors read "<status name>: <server message>"; with this sshd the message repeats the status,
// and listing a regular file reports "No such file".
TEST_F(RemoteFilesSshd, ListingFailuresCarryTheServersStatus) {
  remote.folder("locked", 0700, false);  // root's, closed to the test user
  remote.file("plain.pdf", "p");
  auto missing = list(remote / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file: No such file");
  auto denied = list(remote / "locked");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied: Permission denied");
  auto not_folder = list(remote / "plain.pdf");
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), "No such file: No such file");
  // The session outlives failures.
  EXPECT_TRUE(list(remote.path()));
}

// An empty file answers an empty buffer. The one byte 0x7f encodes to "fw==", and the four bytes
// "%PDF" encode to "JVBERg==": two '=' because one byte is left after a whole group.
TEST_F(RemoteFilesSshd, ReadsSmallFilesAndPassesRefusalsOn) {
  remote.file("empty.pdf", "");
  remote.file("one", "\x7f");
  remote.file("four", "%PDF");
  remote.folder("locked", 0700, false);

  auto empty = read(remote / "empty.pdf");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(to_compact_json(*empty), R"({"buffer":"","ok":true})");
  auto one = read(remote / "one");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["buffer"], "fw==");
  auto four = read(remote / "four");
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ((*four)["buffer"], "JVBERg==");

  // Read refusals pass the server's status through in the same "<status>: <message>" form as
  // listings.
  auto missing = read(remote / "missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file: No such file");
  auto denied = read(remote / "locked/x.pdf");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied: Permission denied");
  // Many reads leave no handle counted on the server or here.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(read(remote / "one")) << i;
}

// Only regular files are read. A symlink to a device and a FIFO are refused with one text and a
// folder with another; a symlink to a regular file is followed, and a dangling one reports No such
// file. x.pdf is tried twice so the second try shows the first refusal left nothing that changes
// the answer.
TEST_F(RemoteFilesSshd, ReadsOnlyRegularFilesAndTheSessionGoesOn) {
  remote.file("a.pdf", "%PDF-a");
  remote.folder("old.pdf");
  ASSERT_EQ(::symlink("/dev/zero", (remote / "zero.pdf").c_str()), 0);
  ASSERT_EQ(::symlink("a.pdf", (remote / "link.pdf").c_str()), 0);
  ASSERT_EQ(::symlink("gone.pdf", (remote / "dangling.pdf").c_str()), 0);
  // A FIFO with no writer makes a plain open for reading block, which the time check in the loop
  // would catch.
  ASSERT_EQ(::mkfifo((remote / "x.pdf").c_str(), 0666), 0);
  ::chmod((remote / "x.pdf").c_str(), 0666);

  const std::string not_regular = "Only regular files can be read: the path names a FIFO, device or socket";
  const struct {
    const char* name;
    std::expected<std::string, std::string> result;
  } cases[] = {
      {"zero.pdf", std::unexpected(not_regular)},
      {"x.pdf", std::unexpected(not_regular)},
      {"old.pdf", std::unexpected("Only regular files can be read: the path names a folder")},
      {"link.pdf", "%PDF-a"},
      {"dangling.pdf", std::unexpected("No such file: No such file")},
      {"x.pdf", std::unexpected(not_regular)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = read(remote / c.name);
    // Answered at once, not after a request's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    if (c.result) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(decode_base64((*got)["buffer"].get<std::string>()), *c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.result.error());
    }
  }
  // Nobody on the server waits on the FIFO: a writer finds no reader.
  int writer = ::open((remote / "x.pdf").c_str(), O_WRONLY | O_NONBLOCK);
  // Opening a FIFO for writing without blocking fails with ENXIO when no process has it open for
  // reading, so no server process is still holding it.
  EXPECT_EQ(writer, -1);
  EXPECT_EQ(errno, ENXIO);
  if (writer >= 0) ::close(writer);

  // The session goes on: listing, reading and renaming work.
  auto listed = list(remote.path());
  ASSERT_TRUE(listed) << listed.error();
  // Six entries: a.pdf, the folder old.pdf, the three symlinks and the FIFO, since listing filters
  // by name and not by type.
  EXPECT_EQ((*listed)["files"].size(), 6u);
  auto a = read(remote / "a.pdf");
  ASSERT_TRUE(a) << a.error();
  // "JVBERi1h" is "%PDF-a" encoded.
  EXPECT_EQ((*a)["buffer"], "JVBERi1h");
  EXPECT_TRUE(rename(remote / "a.pdf", "b.pdf"));
}

// 3 MiB plus 17 bytes is 3145745 bytes, which leaves two bytes after the last whole group. The
// multiplicative pattern makes a misplaced or repeated chunk show up in the comparison.
TEST_F(RemoteFilesSshd, ReadsAFewMegabytesByteForByte) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  remote.file("big.pdf", big);
  auto whole = read(remote / "big.pdf");
  ASSERT_TRUE(whole) << whole.error();
  const std::string text = (*whole)["buffer"].get<std::string>();
  // Base64 length is 4*ceil(n/3): n=3145745 gives 4*1048582 = 4194328 characters.
  EXPECT_EQ(text.size(), 4 * ((big.size() + 2) / 3));
  // EXPECT_TRUE on == keeps megabytes of bytes out of any failure message.
  EXPECT_TRUE(decode_base64(text) == big);
}

// A rename answers the new path. Renaming onto an existing name brings back the server's generic
// Failure, and both files keep their bytes. A missing source reports No such file.
TEST_F(RemoteFilesSshd, RenamesWithinTheFolderAndNeverOverwrites) {
  remote.file("a.pdf", "AAA");
  remote.file("taken.pdf", "TTT");
  auto renamed = rename(remote / "a.pdf", "b.pdf");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(to_compact_json(*renamed), R"({"newPath":")" + (remote / "b.pdf") + R"(","ok":true})");
  EXPECT_FALSE(remote.exists("a.pdf"));
  EXPECT_EQ(remote.read("b.pdf"), "AAA");

  auto onto = rename(remote / "b.pdf", "taken.pdf");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error(), "Failure: Failure");
  EXPECT_EQ(remote.read("b.pdf"), "AAA");
  EXPECT_EQ(remote.read("taken.pdf"), "TTT");

  auto missing = rename(remote / "gone.pdf", "c.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file: No such file");
}

// Renaming onto the name it already has succeeds and answers the old path exactly as given, "//"
// included.
TEST_F(RemoteFilesSshd, RenameOntoItsOwnNameIsDone) {
  remote.file("a.pdf", "AAA");
  // The server refuses a rename onto an existing name: success means none was sent.
  for (const std::string& old_path : {remote / "a.pdf", remote.path() + "//a.pdf"}) {
    SCOPED_TRACE(old_path);
    auto same = rename(old_path, "a.pdf");
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(to_compact_json(*same), R"({"newPath":")" + old_path + R"(","ok":true})");
    EXPECT_EQ(remote.read("a.pdf"), "AAA");
  }
  // Letter case makes another name: that rename goes to the server.
  auto upper = rename(remote / "a.pdf", "A.pdf");
  ASSERT_TRUE(upper) << upper.error();
  EXPECT_FALSE(remote.exists("a.pdf"));
  EXPECT_EQ(remote.read("A.pdf"), "AAA");
  auto listed = list(remote.path());
  ASSERT_TRUE(listed) << listed.error();
  // The folder now holds one file, so its first entry must carry the new letter case.
  EXPECT_EQ((*listed)["files"][0]["name"], "A.pdf");
}

// Four reads and four listings run at once on the one session, with reads at even indices, and
// each must get its own answer.
TEST_F(RemoteFilesSshd, ConcurrentCommandsOnOneSession) {
  remote.file("a.pdf", std::string(500000, 'a'));
  remote.file("b.pdf", "b");
  std::vector<std::future<CommandResult>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(asio::co_spawn(task_pool(), commands::ssh_read_file(remote / "a.pdf"), asio::use_future));
    calls.push_back(asio::co_spawn(task_pool(), commands::ssh_list_files(remote.path()), asio::use_future));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto r = calls[i].get();
    ASSERT_TRUE(r) << r.error();
    if (i % 2 == 0) {
      // 500000 bytes encode to 4*166667 = 666668 characters.
      EXPECT_EQ((*r)["buffer"].get<std::string>().size(), 4 * ((500000 + 2) / 3));
    } else {
      EXPECT_EQ((*r)["files"].size(), 2u);
    }
  }
}

// Without a token, a rename compares the file with the read made before and refuses with
// kChangedSinceRead if the file was replaced, resized, given another modification time or given
// another mode. After a refusal, a fresh read lets the same rename through.
TEST_F(RemoteFilesSshd, ARenameAfterAReadRefusesAFileChangedOnTheServer) {
  const std::string changed(platform::kChangedSinceRead);
  const struct {
    const char* what;
    std::function<void(const RemoteFolder&)> change;  // on the server, after the read
    bool renamed;
    std::string left;  // what the old path holds after a refusal
  } cases[] = {
      {"unchanged", nullptr, true, ""},
      {"replaced by rename", [](const RemoteFolder& r) {
         r.file("next.tmp", "SECOND-ORDER");
         // Renaming over the path puts a new file there, and its bytes are of another size.
         ASSERT_EQ(::rename((r / "next.tmp").c_str(), (r / "rw.pdf").c_str()), 0);
       }, false, "SECOND-ORDER"},
      {"rewritten in place with another size", [](const RemoteFolder& r) {
         std::ofstream(r / "rw.pdf", std::ios::binary | std::ios::trunc) << "LONGER-ORDER";
       }, false, "LONGER-ORDER"},
      {"rewritten in place, same size, another second", [](const RemoteFolder& r) {
         // "OTHER" is as long as "FIRST", so only the modification time differs: it is moved 100 s
         // back while the access time is left as is.
         struct stat st{};
         ASSERT_EQ(::stat((r / "rw.pdf").c_str(), &st), 0);
         std::ofstream(r / "rw.pdf", std::ios::binary | std::ios::in | std::ios::out) << "OTHER";
         const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec - 100, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (r / "rw.pdf").c_str(), times, 0), 0);
       }, false, "OTHER"},
      {"another mode", [](const RemoteFolder& r) { ASSERT_EQ(::chmod((r / "rw.pdf").c_str(), 0600), 0); },
       false, "FIRST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remote.file("rw.pdf", "FIRST");
    auto first = read(remote / "rw.pdf");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(decode_base64((*first)["buffer"].get<std::string>()), "FIRST");
    if (c.change) c.change(remote);
    auto renamed = rename(remote / "rw.pdf", "PO-5100.pdf");
    if (c.renamed) {
      ASSERT_TRUE(renamed) << renamed.error();
      EXPECT_EQ((*renamed)["newPath"], remote / "PO-5100.pdf");
      EXPECT_EQ(remote.read("PO-5100.pdf"), "FIRST");
    } else {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error(), changed);
      EXPECT_EQ(remote.read("rw.pdf"), c.left);
      EXPECT_FALSE(remote.exists("PO-5100.pdf"));
      // Read again, it renames.
      ASSERT_TRUE(read(remote / "rw.pdf"));
      ASSERT_TRUE(rename(remote / "rw.pdf", "PO-5100.pdf"));
      EXPECT_EQ(remote.read("PO-5100.pdf"), c.left);
    }
    // The new name was never read: it renames as any such path.
    ASSERT_TRUE(rename(remote / "PO-5100.pdf", "done-" + std::to_string(&c - cases) + ".pdf"));
  }
}

// A small file that looks whole, holding `text`: a plain read of it renames
// as one the settle rule took.
std::string pdf_holding(const std::string& text) {
  // Builds a small PDF whose startxref holds the byte offset of "xref", which is the head's
  // length. For "FIRST" the head is 9+8+8+7 = 32 bytes, so startxref is 32 and the whole file is
  // 102 bytes.
  const std::string head = "%PDF-1.7\n1 0 obj\n(" + text + ")\nendobj\n";
  return head + "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 2 >>\nstartxref\n" + std::to_string(head.size()) +
         "\n%%EOF\n";
}
// The two files are 102 and 109 bytes, so replacing one with the other changes the size attribute.
const std::string kFirst = pdf_holding("FIRST");
const std::string kSecondOrder = pdf_holding("SECOND-ORDER");

// Given a token, a rename compares only with the read made under that token, and tokenless reads
// or reads under other tokens leave it as it was. A rename is refused for a token never given, a
// token given for another path, or a token from an earlier connection. After a failed read under
// the token, it stays refused even once the file is back as it was.
TEST_F(RemoteFilesSshd, ARenameGivenAReadTokenComparesWithThatReadAlone) {
  const std::string changed(platform::kChangedSinceRead);
  // The file replaced by one of another size: what the attributes can tell.
  const auto replaced = [](const RemoteFolder& r) {
    r.file("next.tmp", kSecondOrder);
    ASSERT_EQ(::rename((r / "next.tmp").c_str(), (r / "rw.pdf").c_str()), 0);
  };
  const struct {
    const char* what;
    // The closures capture the fixture by reference so they can read, reconnect or change files
    // partway through a case.
    std::function<void()> then;  // after the read under "T"
    std::string token;                           // given to the rename
    bool renamed;
    std::string left;  // what the old path holds after a refusal
  } cases[] = {
      {"unchanged", nullptr, "T", true, ""},
      {"replaced, then read again without a token", [&] {
         replaced(remote);
         ASSERT_TRUE(read(remote / "rw.pdf"));
       }, "T", false, kSecondOrder},
      {"replaced, then read again under another token", [&] {
         replaced(remote);
         ASSERT_TRUE(read(remote / "rw.pdf", "U"));
       }, "T", false, kSecondOrder},
      {"replaced, then read again: that read's token renames", [&] {
         replaced(remote);
         ASSERT_TRUE(read(remote / "rw.pdf", "U"));
       }, "U", true, ""},
      {"a token never given", nullptr, "never", false, kFirst},
      {"the token of another path", [&] {
         remote.file("other.pdf", pdf_holding("OTHER"));
         ASSERT_TRUE(read(remote / "other.pdf", "O"));
       }, "O", false, kFirst},
      // Put back as it was: its attributes and bytes are the first read's.
      {"the token read again, that read failing", [&] {
         ASSERT_EQ(::rename((remote / "rw.pdf").c_str(), (remote / "away").c_str()), 0);
         ASSERT_FALSE(read(remote / "rw.pdf", "T"));
         ASSERT_EQ(::rename((remote / "away").c_str(), (remote / "rw.pdf").c_str()), 0);
       }, "T", false, kFirst},
      {"the token of a read over an earlier connection", [&] {
         ASSERT_TRUE(run_sync(commands::ssh_disconnect()));
         auto again = run_sync(commands::ssh_connect("127.0.0.1", sshd->port(), TestSshd::kUser,
                                                     std::string(TestSshd::kPassword)));
         ASSERT_TRUE(again) << again.error();
       }, "T", false, kFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remote.file("rw.pdf", kFirst);
    // Every case starts from the same bytes read under "T".
    ASSERT_TRUE(read(remote / "rw.pdf", "T"));
    if (c.then) c.then();
    auto renamed = rename(remote / "rw.pdf", "PO-5100.pdf", c.token);
    if (c.renamed) {
      ASSERT_TRUE(renamed) << renamed.error();
      EXPECT_EQ((*renamed)["newPath"], remote / "PO-5100.pdf");
      EXPECT_FALSE(remote.exists("rw.pdf"));
      // PO-5100.pdf is moved out to a name unique to this case so the next case starts without it.
      ASSERT_TRUE(rename(remote / "PO-5100.pdf", "done-" + std::to_string(&c - cases) + ".pdf"));
    } else {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error(), changed);
      EXPECT_EQ(remote.read("rw.pdf"), c.left);
      EXPECT_FALSE(remote.exists("PO-5100.pdf"));
    }
  }
}

// A token can be forgotten by name, or tied to a page and forgotten with that page. Either way a
// rename under it is then refused, while a token left alone still renames.
TEST_F(RemoteFilesSshd, TokensThePageForgetsOrThatGoWithItsPageAreForgottenOverTheConnectionToo) {
  const std::string changed(platform::kChangedSinceRead);
  for (const char* name : {"forgot.pdf", "paged.pdf", "kept.pdf"}) remote.file(name, kFirst);
  ASSERT_TRUE(read(remote / "forgot.pdf", "F"));
  ASSERT_TRUE(read(remote / "paged.pdf", "P"));
  ASSERT_TRUE(read(remote / "kept.pdf", "K"));
  const std::uint64_t page = test::fresh_page();
  commands::page_read_token(page, "P");
  // Forgetting by name answers {"ok":true}.
  EXPECT_EQ(run_sync(commands::forget_read_tokens({"F"})).value(), (Json{{"ok", true}}));
  commands::forget_page_read_tokens(page);
  EXPECT_EQ(rename(remote / "forgot.pdf", "PO-1.pdf", "F").error(), changed);
  EXPECT_EQ(rename(remote / "paged.pdf", "PO-2.pdf", "P").error(), changed);
  ASSERT_TRUE(rename(remote / "kept.pdf", "PO-3.pdf", "K"));
  EXPECT_EQ(remote.read("PO-3.pdf"), kFirst);
}

// A settled read given a same_as token answers {"ok":true,"same":true}, with no bytes, when the
// file matches that token's read. Another file, an unknown token or a changed file gets the bytes
// instead.
TEST_F(RemoteFilesSshd, ASettledReadAnswersFinalBytesOrThatTheyAreTheSame) {
  using commands::SettleMode;
  auto settled = [](const std::string& path, std::optional<std::string> token, std::optional<SettleMode> mode,
                    std::optional<std::string> same_as = std::nullopt) {
    return run_sync(commands::ssh_read_file(path, std::move(token), mode, std::move(same_as)));
  };
  remote.file("rw.pdf", kFirst);
  auto first = settled(remote / "rw.pdf", "card", SettleMode::read);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(decode_base64((*first)["buffer"].get<std::string>()), kFirst);
  EXPECT_EQ((*first)["ok"], true);
  const Json same = {{"ok", true}, {"same", true}};
  EXPECT_EQ(settled(remote / "rw.pdf", "again", SettleMode::watch, "card").value(), same);
  // Even with no mode and no token of its own, the read still answers "same".
  EXPECT_EQ(settled(remote / "rw.pdf", std::nullopt, std::nullopt, "card").value(), same);
  // Another file's bytes, or an unknown token: the bytes.
  remote.file("other.pdf", kSecondOrder);
  EXPECT_EQ(decode_base64(settled(remote / "other.pdf", "o", SettleMode::read, "card").value()["buffer"]), kSecondOrder);
  EXPECT_EQ(decode_base64(settled(remote / "rw.pdf", std::nullopt, SettleMode::read, "never").value()["buffer"]), kFirst);
  // Nothing there: a read asked for fails at once with the server's text.
  auto missing = settled(remote / "missing.pdf", "m", SettleMode::read);
  ASSERT_FALSE(missing);
  // The error only has to begin with the status name; the message after it is left open.
  EXPECT_EQ(missing.error().rfind("No such file", 0), 0u) << missing.error();
  // The token of the read that answered "same" renames.
  ASSERT_TRUE(rename(remote / "rw.pdf", "PO-1.pdf", "again"));
  EXPECT_EQ(remote.read("PO-1.pdf"), kFirst);
  // A token that names its own earlier read compares with that one, not with this read.
  remote.file("self.pdf", kFirst);
  // Records the first read under "self".
  ASSERT_TRUE(settled(remote / "self.pdf", "self", SettleMode::read));
  remote.file("self.pdf", kSecondOrder);
  // Compares with the earlier read under "self"; the file has changed since then, so the bytes
  // come back.
  EXPECT_EQ(decode_base64(settled(remote / "self.pdf", "self", SettleMode::read, "self").value()["buffer"]),
            kSecondOrder);
  // The read just made under "self" is now the one compared with, and nothing has changed since,
  // so it answers "same".
  EXPECT_EQ(settled(remote / "self.pdf", "self", SettleMode::read, "self").value(), same);
}

// A watch-mode read keeps waiting while a writer rewrites the file with growing prefixes of
// kFirst, about 300 ms apart: 20, 40 and 80 bytes, then all 102. It must answer only the whole
// file.
TEST_F(RemoteFilesSshd, ASettledReadWaitsForAFileStillBeingWritten) {
  remote.file("growing.pdf", kFirst.substr(0, 20));
  const std::string target = remote / "growing.pdf";
  std::atomic<bool> finished{false};
  // The writer truncates and rewrites each time, so until the last write the server only ever
  // holds a prefix without the closing %%EOF.
  std::thread writer([&] {
    for (std::size_t at = 40; at < kFirst.size(); at += 40) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::ofstream(target, std::ios::binary | std::ios::trunc) << kFirst.substr(0, at);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished = true;
    std::ofstream(target, std::ios::binary | std::ios::trunc) << kFirst;
  });
  auto got = run_sync(commands::ssh_read_file(target, "g", commands::SettleMode::watch));
  writer.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(decode_base64((*got)["buffer"].get<std::string>()), kFirst);
}

// Under a token the bytes are compared as well. Bytes that do not look whole are refused with
// kMayStillBeWritten even when unchanged. A replacement with identical bytes renames, and an
// in-place edit whose size and times are put back is refused.
TEST_F(RemoteFilesSshd, ARenameUnderATokenComparesTheBytesAlways) {
  const std::string changed(platform::kChangedSinceRead);
  const struct {
    const char* what;
    std::string content;
    std::function<void(const RemoteFolder&)> change;  // on the server, after the read
    std::string refused;  // empty: renamed
  } cases[] = {
      {"bytes that do not look whole, unchanged", "FIRST", nullptr, std::string(platform::kMayStillBeWritten)},
      {"replaced by a file with the same bytes", kFirst, [](const RemoteFolder& r) {
         r.file("next.tmp", kFirst);
         ASSERT_EQ(::rename((r / "next.tmp").c_str(), (r / "rw.pdf").c_str()), 0);
       }, ""},
      // The attributes are the read's: only the bytes tell.
      {"rewritten in place, same size, its times put back", kFirst, [](const RemoteFolder& r) {
         struct stat st{};
         ASSERT_EQ(::stat((r / "rw.pdf").c_str(), &st), 0);
         std::string other = kFirst;
         // Turns the 'F' of FIRST into 'X', keeping the size.
         other[other.find("FIRST")] = 'X';
         std::ofstream(r / "rw.pdf", std::ios::binary | std::ios::in | std::ios::out) << other;
         // The access time is left as is and the modification time is put back to the read's.
         const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (r / "rw.pdf").c_str(), times, 0), 0);
       }, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remote.file("rw.pdf", c.content);
    ASSERT_TRUE(read(remote / "rw.pdf", "T"));
    if (c.change) c.change(remote);
    // Taken before the rename so either outcome can be checked against these bytes.
    const std::string left = remote.read("rw.pdf");
    auto renamed = rename(remote / "rw.pdf", "PO-5100.pdf", "T");
    if (c.refused.empty()) {
      ASSERT_TRUE(renamed) << renamed.error();
      EXPECT_EQ(remote.read("PO-5100.pdf"), left);
      ASSERT_TRUE(rename(remote / "PO-5100.pdf", "done-" + std::to_string(&c - cases) + ".pdf"));
    } else {
      ASSERT_FALSE(renamed);
      EXPECT_EQ(renamed.error(), c.refused);
      EXPECT_EQ(remote.read("rw.pdf"), left);
      EXPECT_FALSE(remote.exists("PO-5100.pdf"));
    }
  }
}

// What was read belongs to one connection: after reconnecting, the changed file renames with no
// refusal.
TEST_F(RemoteFilesSshd, ANewConnectionKnowsNothingRead) {
  remote.file("rw.pdf", "FIRST");
  ASSERT_TRUE(read(remote / "rw.pdf"));
  std::ofstream(remote / "rw.pdf", std::ios::binary | std::ios::trunc) << "LONGER-ORDER";
  EXPECT_EQ(rename(remote / "rw.pdf", "PO-1.pdf").error(), std::string(platform::kChangedSinceRead));
  ASSERT_TRUE(run_sync(commands::ssh_disconnect()));
  auto again = run_sync(commands::ssh_connect("127.0.0.1", sshd->port(), TestSshd::kUser,
                                              std::string(TestSshd::kPassword)));
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(rename(remote / "rw.pdf", "PO-1.pdf"));
  EXPECT_EQ(remote.read("PO-1.pdf"), "LONGER-ORDER");
}

// While the sshd's connections are paused, every read in a burst gets kSftpNotAnswering, the
// session reports not connected, and later commands fail the same way. A new connection then
// works.
TEST_F(RemoteFilesSshd, AStalledServerIsReportedOnceForAllAndANewConnectionWorks) {
  remote.file("a.pdf", "%PDF-a");
  ASSERT_TRUE(read(remote / "a.pdf"));
  ASSERT_EQ(run_sync(commands::ssh_is_connected()), Json(true));
  sshd->pause_connections();
  // Resume restarts the connections when it goes out of scope, including when an assertion returns
  // early, so the sshd is never left paused.
  struct Resume {
    const TestSshd& sshd;
    ~Resume() { sshd.resume_connections(); }
  } resume{*sshd};
  // A burst of reads on a server that stopped: one time-out stands for all of them.
  std::vector<std::future<CommandResult>> reads;
  for (int i = 0; i < 8; ++i) {
    reads.push_back(asio::co_spawn(task_pool(), commands::ssh_read_file(remote / "a.pdf"), asio::use_future));
  }
  for (auto& r : reads) EXPECT_EQ(r.get().error(), ssh::kSftpNotAnswering);
  // After the time-out the session counts as gone.
  EXPECT_EQ(run_sync(commands::ssh_is_connected()), Json(false));
  EXPECT_EQ(list(remote.path()).error(), ssh::kSftpNotAnswering);
  EXPECT_EQ(rename(remote / "a.pdf", "b.pdf").error(), ssh::kSftpNotAnswering);

  // The old connection's processes are still stopped: a new one is served by new ones.
  auto again = run_sync(commands::ssh_connect("127.0.0.1", sshd->port(), TestSshd::kUser,
                                              std::string(TestSshd::kPassword)));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(run_sync(commands::ssh_is_connected()), Json(true));
  auto content = read(remote / "a.pdf");
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(decode_base64((*content)["buffer"].get<std::string>()), "%PDF-a");
  // The rename on the stalled session never took effect.
  EXPECT_FALSE(remote.exists("b.pdf"));
}

// ---- through the bridge ---------------------------------------------------------------------

Json call(test::Driver& driver, int id, const char* cmd, Json args = Json::object()) {
  driver.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
  for (;;) {
    Json line = driver.next(std::chrono::seconds(30));
    if (line.is_null()) return line;
    // Ids must differ within a test, or an earlier answer could be taken for this one.
    if (line.contains("id") && line["id"] == id) return line;
  }
}

// Through the bridge each request is answered with "resolved" or "rejected". The three file
// commands reject with "Not connected" before connecting and after disconnecting, and arguments
// are checked before the session is used.
TEST(RemoteFilesBridge, NotConnectedBeforeConnectingAndAfterDisconnecting) {
  if (auto why = test::sshd_unavailable()) GTEST_SKIP() << *why;
  test::TempFolder home;
  TestSshd sshd;
  RemoteFolder remote;
  remote.file("a.pdf", "%PDF");
  // The bridge process gets its own HOME, the fresh temporary folder.
  test::Driver driver({"HOME=" + home.path()});
  const Json list_args = {{"remotePath", remote.path()}};
  const Json read_args = {{"remotePath", remote / "a.pdf"}};
  const Json rename_args = {{"oldPath", remote / "a.pdf"}, {"newFilename", "b.pdf"}};
  auto expect_not_connected = [&](int base) {
    EXPECT_EQ(call(driver, base, "ssh_list_files", list_args)["rejected"], "Not connected");
    EXPECT_EQ(call(driver, base + 1, "ssh_read_file", read_args)["rejected"], "Not connected");
    EXPECT_EQ(call(driver, base + 2, "ssh_rename_file", rename_args)["rejected"], "Not connected");
  };
  expect_not_connected(1);

  auto connected = call(driver, 10, "ssh_connect",
                        {{"host", "127.0.0.1"}, {"port", sshd.port()}, {"username", TestSshd::kUser},
                         {"password", TestSshd::kPassword}});
  // Connecting resolves with ok true; the dump shows the whole answer if it does not.
  ASSERT_EQ(connected["resolved"]["ok"], true) << connected.dump();
  auto listed = call(driver, 11, "ssh_list_files", list_args);
  EXPECT_EQ(listed["resolved"], Json::parse(R"({"files":[{"name":"a.pdf","path":")" + (remote / "a.pdf") +
                                            R"(","size":4}],"ok":true})"));
  EXPECT_EQ(call(driver, 12, "ssh_read_file", read_args)["resolved"], Json::parse(R"({"buffer":"JVBERg==","ok":true})"));
  EXPECT_EQ(call(driver, 13, "ssh_rename_file", rename_args)["resolved"]["newPath"], remote / "b.pdf");
  EXPECT_EQ(remote.read("b.pdf"), "%PDF");
  // A rename given a read's token compares with that read (of bytes that look whole).
  remote.file("b.pdf", kFirst);
  EXPECT_EQ(call(driver, 15, "ssh_read_file", {{"remotePath", remote / "b.pdf"}, {"readToken", "r1"}})["resolved"]["ok"],
            true);
  const Json token_rename_args = {{"oldPath", remote / "b.pdf"}, {"newFilename", "c.pdf"}};
  auto with_token = [&](const char* token) {
    Json args = token_rename_args;
    args["readToken"] = token;
    return args;
  };
  // "r0" was never given as a token, so the rename is refused with the changed-since-read text.
  EXPECT_EQ(call(driver, 16, "ssh_rename_file", with_token("r0"))["rejected"], std::string(platform::kChangedSinceRead));
  EXPECT_EQ(call(driver, 17, "ssh_rename_file", with_token("r1"))["resolved"]["newPath"], remote / "c.pdf");
  // An argument that cannot be read never reaches the session.
  EXPECT_EQ(call(driver, 14, "ssh_list_files", Json::object())["rejected"],
            "invalid args `remotePath` for command `ssh_list_files`: command ssh_list_files missing required key "
            "remotePath");

  EXPECT_EQ(call(driver, 20, "ssh_disconnect")["resolved"]["ok"], true);
  expect_not_connected(21);
  // The bridge must finish with 0.
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace velcor

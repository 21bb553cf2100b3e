// The SFTP client against a scripted server on a socket pair.
#include "platform/core/files.hpp"
#include "platform/core/memory_bounds.hpp"
#include "platform/core/read_identity.hpp"
#include "platform/core/settle.hpp"
#include "ssh_manager/sftp_client.hpp"
#include "support/sftp_script_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <thread>

namespace velcor {
namespace {

using namespace std::chrono_literals;
using test::Action;
using test::Reply;
using test::ScriptedSftpServer;
using test::SftpRequest;

// The SFTP packet type codes of the requests the fake server recognises: INIT, OPEN, CLOSE, READ,
// FSTAT, OPENDIR, READDIR, STAT, RENAME and EXTENDED.
constexpr std::uint8_t kInit = 1, kOpen = 3, kClose = 4, kRead = 5, kFstat = 8, kOpenDir = 11, kReadDir = 12,
                       kStat = 17, kRename = 18, kExtended = 200;
// POSIX mode values: file-type bits over permission bits, for a regular file, a directory, a FIFO,
// a character device, a block device and a socket.
constexpr std::uint32_t kRegularMode = 0100644, kFolderMode = 040755, kFifoMode = 010644, kCharDeviceMode = 020666,
                        kBlockDeviceMode = 060660, kSocketMode = 0140755;

using Limits = std::array<std::uint64_t, 4>;  // packet, read, write, handles

// A small server file system; `hook` answers first when it returns an action.
struct FakeFs {
  // Name and data pairs announced in the VERSION reply.
  std::vector<std::pair<std::string, std::string>> extensions;
  std::optional<Limits> limits;
  std::map<std::string, std::string> files;
  // Each inner vector is the content of one NAME reply; READDIR hands them out in turn, then
  // answers end of file.
  std::map<std::string, std::vector<std::vector<Reply::Entry>>> folders;  // NAME replies per folder
  std::map<std::string, std::uint32_t> specials;  // FIFOs, devices, sockets: path -> mode
  std::map<std::string, std::uint32_t> mtimes;    // files with a modification time
  std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> owners;  // files with a uid and gid
  // When nonzero, a READ reply carries at most this many bytes, whatever was asked.
  std::size_t data_chunk = 0;                                              // 0: answer reads in full
  // Asked first for every request; returning nullopt falls through to the default answer in
  // `serve`.
  std::function<std::optional<Action>(const SftpRequest&)> hook;

  // server state
  std::map<std::string, std::string> handles;  // handle -> path
  // For each open folder handle, the index of the NAME reply to send next.
  std::map<std::string, std::size_t> next_batch;
  // One counter serves both kinds of handle; the "d" and "f" prefixes keep folder and file handles
  // apart.
  int handle_serial = 0;
};

// One frame, and the connection stays up: `Action{{}, true}` hangs up instead, and `Action{}`
// sends nothing.
Action one(test::Bytes frame) { return Action{{std::move(frame)}, false}; }

// STAT and FSTAT: the type in the permissions, the size of a file.
Action stat_reply(const FakeFs& fs, const std::string& path, std::uint32_t id) {
  if (auto f = fs.files.find(path); f != fs.files.end()) {
    auto m = fs.mtimes.find(path);
    auto o = fs.owners.find(path);
    // A regular file reports its real size; the modification time and the owner are sent only when
    // the test set them, and the access time is always 0.
    return one(Reply::attrs(id, f->second.size(), kRegularMode,
                            m == fs.mtimes.end() ? std::nullopt : std::optional<std::uint32_t>(m->second), 0,
                            o == fs.owners.end() ? std::nullopt : std::optional(o->second)));
  }
  // Folders report a fixed size of 4096 and the folder mode; the special files report size 0 with
  // their own mode.
  if (fs.folders.count(path)) return one(Reply::attrs(id, 4096, kFolderMode));
  if (auto sp = fs.specials.find(path); sp != fs.specials.end()) return one(Reply::attrs(id, 0, sp->second));
  // Status 2, which the client reports as "No such file: No such file".
  return one(Reply::status(id, 2, "No such file"));
}

Action serve(FakeFs& fs, const SftpRequest& r) {
  if (fs.hook) {
    if (auto a = fs.hook(r)) return *a;
  }
  switch (r.type) {
    case kInit: {
      // A copy, so the limits entry added here does not pile up in `fs.extensions` on every new
      // session.
      auto ext = fs.extensions;
      if (fs.limits) ext.emplace_back("limits@openssh.com", "1");
      return one(Reply::version(ext));
    }
    case kExtended: {
      // With no limits set, the query is answered with four zeros.
      const Limits l = fs.limits.value_or(Limits{});
      return one(Reply::limits(r.id, l[0], l[1], l[2], l[3]));
    }
    case kOpenDir: {
      const std::string path = r.string_at(0);
      if (!fs.folders.count(path)) return one(Reply::status(r.id, 2, "No such file"));
      std::string h = "d" + std::to_string(fs.handle_serial++);
      fs.handles[h] = path;
      fs.next_batch[h] = 0;
      return one(Reply::handle(r.id, h));
    }
    case kReadDir: {
      const std::string h = r.string_at(0);
      const auto& batches = fs.folders[fs.handles[h]];
      std::size_t& next = fs.next_batch[h];
      // Once every NAME reply has been sent, status 1 (end of file) ends the listing.
      if (next >= batches.size()) return one(Reply::status(r.id, 1, "End of file"));
      return one(Reply::name(r.id, batches[next++]));
    }
    case kStat:
      return stat_reply(fs, r.string_at(0), r.id);
    case kFstat:
      return stat_reply(fs, fs.handles[r.string_at(0)], r.id);
    case kOpen: {
      const std::string path = r.string_at(0);
      // Opening a FIFO blocks the server's process: no answer ever comes.
      if (fs.specials.count(path)) return Action{};
      if (!fs.files.count(path)) return one(Reply::status(r.id, 2, "No such file"));
      std::string h = "f" + std::to_string(fs.handle_serial++);
      fs.handles[h] = path;
      return one(Reply::handle(r.id, h));
    }
    case kRead: {
      const std::string& content = fs.files[fs.handles[r.string_at(0)]];
      const std::uint64_t offset = r.read_offset();
      // A READ at or past the end gets status 1, the end of file.
      if (offset >= content.size()) return one(Reply::status(r.id, 1, "End of file"));
      std::size_t n = std::min<std::size_t>(r.read_length(), content.size() - offset);
      // The `data_chunk` cap forces short replies, so the client has to ask again from where the
      // data stopped.
      if (fs.data_chunk) n = std::min(n, fs.data_chunk);
      return one(Reply::data(r.id, std::string_view(content).substr(offset, n)));
    }
    case kClose:
      fs.handles.erase(r.string_at(0));
      return one(Reply::status(r.id, 0, "Success"));
    case kRename: {
      const std::string from = r.string_at(0), to = r.string_at(1);
      if (!fs.files.count(from)) return one(Reply::status(r.id, 2, "No such file"));
      // An existing target is refused with status 4 and keeps its bytes: a rename never overwrites
      // here.
      if (fs.files.count(to)) return one(Reply::status(r.id, 4, "Failure"));
      // The attributes go with the file.
      fs.files[to] = fs.files[from];
      fs.files.erase(from);
      if (auto m = fs.mtimes.extract(from)) fs.mtimes[to] = m.mapped();
      if (auto o = fs.owners.extract(from)) fs.owners[to] = o.mapped();
      return one(Reply::status(r.id, 0, "Success"));
    }
    default:
      // Status 8, which the client reports as "Operation unsupported".
      return one(Reply::status(r.id, 8, "Operation unsupported"));
  }
}

using SessionResult = std::expected<std::shared_ptr<ssh::SftpSession>, std::string>;

class SftpClientTest : public ::testing::Test {
 protected:
  // Two threads: the fake server and the client's coroutines share this pool.
  asio::thread_pool pool{2};
  std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
  std::unique_ptr<ScriptedSftpServer> server;

  // Requests the fake server answers must not meet the time-out on a loaded
  // machine: the real one, unless a test waits for it to pass.
  SessionResult start(std::chrono::milliseconds timeout = 10000ms) {
    // The server keeps its own shared pointer to the fake, taken at start: tests that replace `fs`
    // must do it before calling `start`, and the old fake lives on as long as its server.
    auto fake = fs;
    server = std::make_unique<ScriptedSftpServer>(pool.get_executor(),
                                                  [fake](const SftpRequest& r) { return serve(*fake, r); });
    ssh::SftpOptions options;
    options.request_timeout = timeout;
    return test::run_on(pool, ssh::start_sftp_session(server->channel(), options));
  }
  std::shared_ptr<ssh::SftpSession> started(std::chrono::milliseconds timeout = 10000ms) {
    auto s = start(timeout);
    if (!s) ADD_FAILURE() << s.error();
    // A failed start returns null, which the caller's ASSERT_TRUE stops at.
    return s.value_or(nullptr);
  }

  std::expected<std::vector<ssh::RemoteFileEntry>, std::string> list(ssh::SftpSession& s, std::string path) {
    return test::run_on(pool, ssh::sftp_list_dir(s, std::move(path)));
  }
  std::expected<std::string, std::string> read(ssh::SftpSession& s, std::string path,
                                               std::uint64_t largest = UINT64_MAX) {
    auto r = test::run_on(pool, ssh::sftp_read_file(s, std::move(path), largest));
    // Only the content is kept; the read's identity is dropped.
    if (!r) return std::unexpected(r.error());
    return std::string(r->content.begin(), r->content.end());
  }
  std::expected<void, std::string> rename(ssh::SftpSession& s, std::string from, std::string to) {
    return test::run_on(pool, ssh::sftp_rename(s, std::move(from), std::move(to)));
  }

  // The packet types of every request the server has seen so far, in arrival order.
  std::vector<std::uint8_t> types() const {
    std::vector<std::uint8_t> out;
    for (const auto& r : server->requests()) out.push_back(r.type);
    return out;
  }

  void TearDown() override {
    server.reset();
    pool.join();
  }
};

std::vector<std::string> names(const std::vector<ssh::RemoteFileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// ---- start ------------------------------------------------------------------------

TEST_F(SftpClientTest, StartWithoutLimitsSendsOnlyInitAndTheFirstRequestTakesIdOne) {
  // The limits extension is announced at version "2" only, and no limits are set; the client must
  // not query it.
  fs->extensions = {{"hardlink@openssh.com", "1"}, {"limits@openssh.com", "2"}};
  fs->files["/a"] = "x";
  auto s = started();
  ASSERT_TRUE(s);
  ASSERT_TRUE(rename(*s, "/a", "/b"));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].type, kInit);
  // INIT carries the protocol version where other requests carry an id.
  EXPECT_EQ(reqs[0].id, 3u);  // the version we speak
  EXPECT_TRUE(reqs[0].body.empty());
  EXPECT_EQ(reqs[1].type, kRename);
  // The first request after INIT takes id 1.
  EXPECT_EQ(reqs[1].id, 1u);
}

TEST_F(SftpClientTest, LimitsQueryTakesIdOneAndSmallPacketLimitHolds) {
  // A packet limit of 32,768 bytes; the zero read, write and handle values leave those unbounded,
  // as the other tests show.
  fs->limits = Limits{32768, 0, 0, 0};
  fs->files["/f"] = std::string(100000, 'z');
  auto s = started();
  ASSERT_TRUE(s);
  auto content = read(*s, "/f");
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(*content, fs->files["/f"]);
  auto reqs = server->requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].type, kExtended);
  EXPECT_EQ(reqs[1].id, 1u);
  EXPECT_EQ(reqs[1].string_at(0), "limits@openssh.com");
  EXPECT_EQ(reqs[2].type, kStat);
  EXPECT_EQ(reqs[2].id, 2u);
  std::uint32_t longest = 0;
  for (const auto& r : reqs) {
    if (r.type == kRead) longest = std::max(longest, r.read_length());
  }
  // 32,768 − 9 = 32,759.
  EXPECT_EQ(longest, 32768u - 9);  // packet limit minus the READ's own bytes

  // The file's close goes out without waiting for its answer: let it arrive
  // before counting.
  for (int i = 0; i < 500 && server->requests().back().type != kClose; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A request longer than the limit never leaves.
  const auto before = server->requests().size();
  // A 40,000-byte name makes the RENAME longer than the 32,768-byte packet limit, so the client
  // refuses it locally.
  EXPECT_EQ(rename(*s, "/f", std::string(40000, 'n')).error(), "Limit exceeded: packet exceeds server limit");
  // Nothing new reached the server.
  EXPECT_EQ(server->requests().size(), before);
}

TEST_F(SftpClientTest, StartFailures) {
  struct Case {
    const char* what;
    std::function<std::optional<Action>(const SftpRequest&)> hook;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"init answered with a status", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kInit) return one(Reply::status(0, 4, "no"));
         return std::nullopt;
       }, "Unexpected packet"},
      {"init never answered", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kInit) return Action{};
         return std::nullopt;
       }, "Timeout"},
      {"hang-up instead of a version", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kInit) return Action{{}, true};
         return std::nullopt;
       }, "sender dropped"},
      {"limits refused", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kExtended) return one(Reply::status(r.id, 8, "not here"));
         return std::nullopt;
       }, "Operation unsupported: not here"},
      {"limits answered with a handle", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kExtended) return one(Reply::handle(r.id, "h"));
         return std::nullopt;
       }, "Unexpected packet"},
      {"limits never answered", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kExtended) return Action{};
         return std::nullopt;
       }, "Timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh fake for each case; `start` builds a new server around it.
    fs = std::make_shared<FakeFs>();
    // Limits are set so that the start also sends EXTENDED, which the last three cases meddle
    // with.
    fs->limits = Limits{0, 0, 0, 0};
    fs->hook = c.hook;
    // A short time-out where nothing answers; answers get ample time.
    auto s = start(c.error == "Timeout" ? 300ms : 10000ms);
    ASSERT_FALSE(s);
    // The first failure of the start is the whole result: no session comes back.
    EXPECT_EQ(s.error(), c.error);
    // A failed start releases the channel: the server sees its end.
    EXPECT_TRUE(server->wait_for_eof());
  }
}

// ---- listing -----------------------------------------------------------------------

TEST_F(SftpClientTest, ListingOfSeveralNameRepliesPutsTheLaterOnesFirst) {
  fs->folders["/data//"] = {
      {{".", 4096}, {"..", 4096}, {"a.pdf", 10}, {"b.txt", 20}},
      {{"c.pdf", std::nullopt}, {"huge", 18446744073709551615ull}},
      {{std::string("bad\xff\xfe.pdf"), 3}, {"\uFFFD.pdf", 5}, {std::string("cut\xe2\x82.pdf"), 4},
       {std::string("long\xc0\xaf.pdf"), 6}, {std::string("surrogate\xed\xa0\x80.pdf"), 7}},
  };
  auto s = started();
  ASSERT_TRUE(s);
  auto entries = list(*s, "/data//");
  ASSERT_TRUE(entries) << entries.error();
  // Names that are not UTF-8 are left out; a real U+FFFD in a name is kept.
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"\uFFFD.pdf", "c.pdf", "huge", "a.pdf", "b.txt"}));
  // The path joins the folder and the name with a single slash, though the folder was asked for as
  // "/data//".
  EXPECT_EQ((*entries)[0].path, "/data/\uFFFD.pdf");
  EXPECT_EQ((*entries)[0].size, 5u);
  // An entry sent without a size reports 0.
  EXPECT_EQ((*entries)[1].size, 0u);
  // The largest 64-bit size is passed through unchanged.
  EXPECT_EQ((*entries)[2].size, 18446744073709551615ull);
  EXPECT_EQ((*entries)[3].path, "/data/a.pdf");
  EXPECT_EQ((*entries)[3].size, 10u);
  // OPENDIR carries the path unchanged; four READDIRs, then the close.
  auto reqs = server->requests();
  EXPECT_EQ(reqs[1].string_at(0), "/data//");
  // Four READDIRs: three NAME replies and the end of file that follows them.
  EXPECT_EQ(types(), (std::vector<std::uint8_t>{kInit, kOpenDir, kReadDir, kReadDir, kReadDir, kReadDir, kClose}));
  // One request in flight: ids follow each other.
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].id, i);
}

TEST_F(SftpClientTest, ListingFailures) {
  struct Case {
    const char* what;
    std::function<std::optional<Action>(const SftpRequest&)> hook;
    std::string error;
    std::vector<std::uint8_t> sent;  // after INIT
  };
  const std::vector<Case> cases = {
      {"missing folder", nullptr, "No such file: No such file", {kOpenDir}},
      {"opendir answered Ok", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kOpenDir) return one(Reply::status(r.id, 0, "fine"));
         return std::nullopt;
       }, "Ok: fine", {kOpenDir}},
      {"opendir answered with data", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kOpenDir) return one(Reply::data(r.id, "x"));
         return std::nullopt;
       }, "Unexpected packet", {kOpenDir}},
      {"refused close", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kClose) return one(Reply::status(r.id, 4, "close refused"));
         return std::nullopt;
       }, "Failure: close refused", {kOpenDir, kReadDir, kReadDir, kClose}},
      {"close answered with a handle", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kClose) return one(Reply::handle(r.id, "h"));
         return std::nullopt;
       }, "Unexpected packet", {kOpenDir, kReadDir, kReadDir, kClose}},
      {"readdir error, close refused too", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kReadDir) return one(Reply::status(r.id, 3, "denied"));
         if (r.type == kClose) return one(Reply::status(r.id, 4, "close refused"));
         return std::nullopt;
       }, "Permission denied: denied", {kOpenDir, kReadDir, kClose}},
      {"readdir answered Ok", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kReadDir) return one(Reply::status(r.id, 0, ""));
         return std::nullopt;
       }, "Ok: ", {kOpenDir, kReadDir, kClose}},
      {"readdir answered with a handle", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kReadDir) return one(Reply::handle(r.id, "h"));
         return std::nullopt;
       }, "Unexpected packet", {kOpenDir, kReadDir, kClose}},
      {"status message with bad bytes, unknown code", [](const SftpRequest& r) -> std::optional<Action> {
         if (r.type == kOpenDir) return one(Reply::status(r.id, 42, "caf\xe9"));
         return std::nullopt;
       }, "Unknown: caf\uFFFD", {kOpenDir}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs = std::make_shared<FakeFs>();
    // One NAME reply, so a clean listing would need two READDIRs.
    fs->folders["/d"] = {{{"a.pdf", 1}}};
    fs->hook = c.hook;
    auto s = started();
    ASSERT_TRUE(s);
    // Only the first case lists a folder the fake does not hold.
    auto path = std::string(c.what) == "missing folder" ? "/none" : "/d";
    auto entries = list(*s, path);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), c.error);
    auto sent = types();
    // INIT is the same in every case; only what follows it is compared.
    sent.erase(sent.begin());
    // A refused CLOSE fails the listing even after all the names were read; when READDIR fails
    // first, its error wins over the close's own refusal; and an unknown status code 42 with a
    // byte that is not UTF-8 reads "Unknown" and U+FFFD.
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(SftpClientTest, ConnectionDroppingMidListing) {
  fs->folders["/d"] = {{{"a.pdf", 1}}, {{"b.pdf", 1}}};
  // The second READDIR hangs up instead of answering.
  fs->hook = [n = 0](const SftpRequest& r) mutable -> std::optional<Action> {
    if (r.type == kReadDir && ++n == 2) return Action{{}, true};
    return std::nullopt;
  };
  auto s = started();
  ASSERT_TRUE(s);
  // The hang-up ends the listing that was waiting on it.
  EXPECT_EQ(list(*s, "/d").error(), "sender dropped");
  // The client has seen the end of its channel: nothing more is sent.
  EXPECT_EQ(list(*s, "/d").error(), "session closed");
  // From then on every call fails at once, without sending anything.
  EXPECT_EQ(read(*s, "/d").error(), "session closed");
  EXPECT_EQ(rename(*s, "/a", "/b").error(), "session closed");
}

TEST_F(SftpClientTest, ChannelClosedWhileHandingOver) {
  fs->files["/a"] = "x";
  auto s = started();
  ASSERT_TRUE(s);
  // The client's writes fail from here on: the first call sees the send error, and later calls see
  // the session as closed.
  server->fail_writes();
  EXPECT_EQ(rename(*s, "/a", "/b").error(), "SendError: channel closed");
  EXPECT_EQ(rename(*s, "/a", "/b").error(), "session closed");
}

// ---- rename ------------------------------------------------------------------------------

TEST_F(SftpClientTest, RenameIsOnePlainRequestAndTheStatusDecides) {
  fs->files["/d/a.pdf"] = "A";
  fs->files["/d/taken.pdf"] = "T";
  auto s = started();
  ASSERT_TRUE(s);
  EXPECT_TRUE(rename(*s, "/d/a.pdf", "/d/b.pdf"));
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].type, kRename);
  EXPECT_EQ(reqs[1].string_at(0), "/d/a.pdf");
  EXPECT_EQ(reqs[1].string_at(1), "/d/b.pdf");
  // Two strings and nothing after them: no flags field.
  EXPECT_EQ(reqs[1].body.size(), 4u + 8 + 4 + 8);

  // The target exists: the server's status 4 comes back as "Failure: Failure", and the target
  // keeps its bytes.
  EXPECT_EQ(rename(*s, "/d/b.pdf", "/d/taken.pdf").error(), "Failure: Failure");
  EXPECT_EQ(fs->files["/d/taken.pdf"], "T");
  // Every request is answered with a handle, which no rename expects.
  fs->hook = [](const SftpRequest& r) -> std::optional<Action> { return one(Reply::handle(r.id, "h")); };
  EXPECT_EQ(rename(*s, "/d/b.pdf", "/d/c.pdf").error(), "Unexpected packet");
}

// ---- time-out ------------------------------------------------------------------------

TEST_F(SftpClientTest, AnUnansweredRequestTimesOutWhatLinedUpBehindItFailsAtOnceAndTheSessionGoesOn) {
  // A handle limit of one: the stalled listing's handle must not stay counted.
  fs->limits = Limits{0, 0, 0, 1};
  fs->files["/a"] = "x";
  fs->files["/taken"] = "t";
  fs->files["/f"] = "abc";
  fs->folders["/d"] = {{{"a.pdf", 1}}};
  fs->folders["/slow"] = {{{"s.pdf", 1}}};
  // A raw pointer: a shared pointer to `fs` stored inside its own hook would keep it alive in a
  // cycle.
  FakeFs* f = fs.get();
  auto unanswered = std::make_shared<std::vector<std::uint32_t>>();
  fs->hook = [f, unanswered](const SftpRequest& r) -> std::optional<Action> {
    // READDIR and CLOSE on the /slow folder's handle are never answered; their ids are kept so
    // they can be answered late.
    const bool slow_handle = (r.type == kReadDir || r.type == kClose) && f->handles[r.string_at(0)] == "/slow";
    if (slow_handle) {
      unanswered->push_back(r.id);
      return Action{};
    }
    if (r.type == kRename && r.string_at(1) == "/taken" && !unanswered->empty()) {
      // The server goes on: the late replies first, each an Ok a new request could be taken in by.
      Action late;
      for (std::uint32_t id : *unanswered) late.frames.push_back(Reply::status(id, 0, "late"));
      unanswered->clear();
      // The rename's own refusal comes last, after the late Oks.
      late.frames.push_back(Reply::status(r.id, 4, "Failure"));
      return late;
    }
    return std::nullopt;
  };
  // The real time-out, because the stall must last that long.
  auto s = start(std::chrono::duration_cast<std::chrono::milliseconds>(ssh::kSftpRequestTimeout));
  ASSERT_TRUE(s);
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = asio::co_spawn(pool, ssh::sftp_list_dir(**s, "/slow"), asio::use_future);
  // The slow listing's READDIR must reach the server before the other calls line up behind it.
  server->wait_for_requests(4);  // INIT, limits, OPENDIR, READDIR
  // Reads, listings and renames lined up behind it, as a poll and a burst of Loads would.
  std::vector<std::future<std::string>> behind;
  for (int i = 0; i < 3; ++i) {
    behind.push_back(asio::co_spawn(pool, [](ssh::SftpSession& s) -> asio::awaitable<std::string> {
      auto r = co_await ssh::sftp_read_file(s, "/f");
      co_return r ? "read" : r.error();
    }(**s), asio::use_future));
    behind.push_back(asio::co_spawn(pool, [](ssh::SftpSession& s) -> asio::awaitable<std::string> {
      auto r = co_await ssh::sftp_list_dir(s, "/d");
      co_return r ? "listed" : r.error();
    }(**s), asio::use_future));
    behind.push_back(asio::co_spawn(pool, [](ssh::SftpSession& s) -> asio::awaitable<std::string> {
      auto r = co_await ssh::sftp_rename(s, "/a", "/b");
      co_return r ? "renamed" : r.error();
    }(**s), asio::use_future));
  }
  // The stalled listing fails only once the whole time-out has passed.
  EXPECT_EQ(slow.get().error(), "Timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, ssh::kSftpRequestTimeout);
  // All nine calls that waited behind it fail with the same "Timeout" and none of them was ever
  // sent.
  for (auto& b : behind) EXPECT_EQ(b.get(), "Timeout");
  // None of them went out to meet a time-out of its own; the listing's close
  // did, unawaited, so that the server frees the handle once it goes on.
  server->wait_for_requests(5);
  EXPECT_EQ(types(), (std::vector<std::uint8_t>{kInit, kExtended, kOpenDir, kReadDir, kClose}));
  // The renames that waited were never sent, so nothing was moved.
  EXPECT_FALSE(fs->files.count("/b"));

  // A later request goes out on the same session; the late Ok replies are not its answer.
  EXPECT_EQ(rename(**s, "/a", "/taken").error(), "Failure: Failure");
  EXPECT_TRUE(fs->files.count("/a"));
  // A read still needs a handle; with a limit of one, it gets one only because the stalled
  // listing's handle is no longer counted.
  EXPECT_EQ(read(**s, "/f").value(), "abc");
  auto listed = list(**s, "/d");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(names(*listed), (std::vector<std::string>{"a.pdf"}));
  EXPECT_TRUE(rename(**s, "/a", "/b"));
  EXPECT_TRUE(fs->files.count("/b"));
}

// ---- file read -------------------------------------------------------------------------

TEST_F(SftpClientTest, ReadLengthsFollowTheGrowingBuffer) {
  std::string content(3000000, '\0');
  // A repeating pattern, so bytes landing at the wrong offset would break the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  fs->files["/big"] = content;
  auto s = started();
  ASSERT_TRUE(s);
  auto got = read(*s, "/big");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == content);

  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;
  for (const auto& r : server->requests()) {
    if (r.type == kRead) reads.emplace_back(r.read_offset(), r.read_length());
  }
  // Each READ asks from where the data ended to the end of a buffer that doubles as it fills: it
  // ends at 32, 64, 128 and so on. Lengths stop at 262,135, which is 262,144 − 9. At 1,834,954 +
  // 262,135 = 2,097,089 the next read asks only 63 bytes, so that it ends at 2,097,152 (2 MiB),
  // and reading goes on from there.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected_head = {
      {0, 32},         {32, 32},         {64, 64},          {128, 128},        {256, 256},
      {512, 512},      {1024, 1024},     {2048, 2048},      {4096, 4096},      {8192, 8192},
      {16384, 16384},  {32768, 32768},   {65536, 65536},    {131072, 131072},  {262144, 262135},
      {524279, 262135}, {786414, 262135}, {1048549, 262135}, {1310684, 262135}, {1572819, 262135},
      {1834954, 262135}, {2097089, 63},   {2097152, 262135},
  };
  ASSERT_GT(reads.size(), expected_head.size());
  for (std::size_t i = 0; i < expected_head.size(); ++i) {
    EXPECT_EQ(reads[i], expected_head[i]) << "request " << i + 1;
  }
  // The last READ starts at the file's size and gets the end of file.
  EXPECT_EQ(reads.back().first, 3000000u);  // answered with end of file
  // The close is queued, not awaited: init, stat, open, fstat, the reads, fstat, close.
  EXPECT_EQ(server->wait_for_requests(1 + 3 + reads.size() + 2).back().type, kClose);
}

TEST_F(SftpClientTest, ReadLengthsOfSmallFilesShortRepliesAndAnnouncedReadLimit) {
  fs->files["/empty"] = "";
  fs->files["/33"] = std::string(33, 'a');
  auto s = started();
  ASSERT_TRUE(s);
  auto reads_since = [&](std::size_t from) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
    auto reqs = server->requests();
    for (std::size_t i = from; i < reqs.size(); ++i) {
      if (reqs[i].type == kRead) out.emplace_back(reqs[i].read_offset(), reqs[i].read_length());
    }
    return out;
  };
  using Reads = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  EXPECT_EQ(read(*s, "/empty").value(), "");
  // Even an empty file gets one 32-byte READ, which is answered with the end of file.
  EXPECT_EQ(reads_since(0), (Reads{{0, 32}}));
  auto mark = server->requests().size();
  EXPECT_EQ(read(*s, "/33").value(), std::string(33, 'a'));
  // The second 32-byte READ brings the last byte; the third asks from 33 to the end of a 128-byte
  // buffer, 128 − 33 = 95, and meets the end of file.
  EXPECT_EQ(reads_since(mark), (Reads{{0, 32}, {32, 32}, {33, 95}}));

  // Short replies: the next request starts where the data ended.
  fs->data_chunk = 7;
  fs->files["/short"] = std::string(100, 'b') + "end";
  mark = server->requests().size();
  EXPECT_EQ(read(*s, "/short").value(), fs->files["/short"]);
  auto reads = reads_since(mark);
  ASSERT_GE(reads.size(), 3u);
  // Each reply brings 7 bytes; the next READ asks from there to the end of the 64-byte buffer: 64
  // − 7 = 57, then 64 − 14 = 50.
  EXPECT_EQ(reads[1], (std::pair<std::uint64_t, std::uint32_t>{7, 57}));
  EXPECT_EQ(reads[2], (std::pair<std::uint64_t, std::uint32_t>{14, 50}));
}

TEST_F(SftpClientTest, AnnouncedReadLimitCapsTheLengths) {
  // A read limit of 1,000 announced by the server; the 5,000-byte file would otherwise be asked
  // for in longer pieces.
  fs->limits = Limits{0, 1000, 0, 0};
  fs->files["/f"] = std::string(5000, 'q');
  auto s = started();
  ASSERT_TRUE(s);
  EXPECT_EQ(read(*s, "/f").value(), fs->files["/f"]);
  std::uint32_t longest = 0;
  for (const auto& r : server->requests()) {
    if (r.type == kRead) longest = std::max(longest, r.read_length());
  }
  EXPECT_EQ(longest, 1000u);
}

TEST_F(SftpClientTest, ReadFailures) {
  struct Case {
    const char* what;
    std::function<std::optional<Action>(const SftpRequest&)> hook;
    std::string path;
    std::expected<std::string, std::string> result;
    std::vector<std::uint8_t> sent;  // after INIT
  };
  // Builds a hook that answers only requests of one type and lets every other type through.
  auto on = [](std::uint8_t type, std::function<Action(const SftpRequest&)> f) {
    return [type, f](const SftpRequest& r) -> std::optional<Action> {
      if (r.type == type) return f(r);
      return std::nullopt;
    };
  };
  const std::vector<Case> cases = {
      {"missing file", nullptr, "/none", std::unexpected("No such file: No such file"), {kStat}},
      {"open answered Ok", on(kOpen, [](auto& r) { return one(Reply::status(r.id, 0, "ok")); }), "/f",
       std::unexpected("Ok: ok"), {kStat, kOpen}},
      {"open answered Eof", on(kOpen, [](auto& r) { return one(Reply::status(r.id, 1, "eof")); }), "/f",
       std::unexpected("Eof: eof"), {kStat, kOpen}},
      {"open answered with data", on(kOpen, [](auto& r) { return one(Reply::data(r.id, "")); }), "/f",
       std::unexpected("Unexpected packet"), {kStat, kOpen}},
      {"read answered Ok", on(kRead, [](auto& r) { return one(Reply::status(r.id, 0, "")); }), "/f",
       std::unexpected("Ok: "), {kStat, kOpen, kFstat, kRead, kClose}},
      {"read failed", on(kRead, [](auto& r) { return one(Reply::status(r.id, 4, "io error")); }), "/f",
       std::unexpected("Failure: io error"), {kStat, kOpen, kFstat, kRead, kClose}},
      {"read answered with a name", on(kRead, [](auto& r) { return one(Reply::name(r.id, {})); }), "/f",
       std::unexpected("Unexpected packet"), {kStat, kOpen, kFstat, kRead, kClose}},
      {"empty data reply ends the read",
       [n = 0](const SftpRequest& r) mutable -> std::optional<Action> {
         // The second READ gets zero bytes of data; the read ends there with the first 32 bytes
         // and no error, then FSTAT and CLOSE still follow.
         if (r.type == kRead && ++n == 2) return one(Reply::data(r.id, ""));
         return std::nullopt;
       },
       "/f", std::string(32, 'f'), {kStat, kOpen, kFstat, kRead, kRead, kFstat, kClose}},
      {"refused close changes nothing", on(kClose, [](auto& r) { return one(Reply::status(r.id, 4, "no")); }),
       "/f", std::string(40, 'f'), {kStat, kOpen, kFstat, kRead, kRead, kRead, kFstat, kClose}},
      {"more data than asked is cut", on(kRead, [](auto& r) {
         // Replies 5 bytes longer than asked: only the asked length is kept. Reads from offset 40
         // on get empty data, and the result is exactly the 40 bytes.
         return one(Reply::data(r.id, r.read_offset() >= 40 ? "" : std::string(r.read_length() + 5, 'f')));
       }), "/f", std::string(40, 'f'), {kStat, kOpen, kFstat, kRead, kRead, kFstat, kClose}},  // and the size at the open
      // Only regular files are opened; links are the server's to follow.
      {"a FIFO", nullptr, "/fifo",
       std::unexpected("Only regular files can be read: the path names a FIFO, device or socket"), {kStat}},
      {"a character device", nullptr, "/zero",
       std::unexpected("Only regular files can be read: the path names a FIFO, device or socket"), {kStat}},
      {"a block device", nullptr, "/disk",
       std::unexpected("Only regular files can be read: the path names a FIFO, device or socket"), {kStat}},
      {"a socket", nullptr, "/sock",
       std::unexpected("Only regular files can be read: the path names a FIFO, device or socket"), {kStat}},
      {"a folder", nullptr, "/dir", std::unexpected("Only regular files can be read: the path names a folder"),
       {kStat}},
      {"swapped for a device after the stat",
       on(kFstat, [](auto& r) { return one(Reply::attrs(r.id, 0, kCharDeviceMode)); }), "/f",
       std::unexpected("Only regular files can be read: the path names a FIFO, device or socket"),
       {kStat, kOpen, kFstat, kClose}},
      {"a server that sends no type", [](const SftpRequest& r) -> std::optional<Action> {
         // Attributes with neither size nor mode: the client does not refuse and reads until the
         // end of file.
         if (r.type == kStat || r.type == kFstat) return one(Reply::attrs(r.id, std::nullopt, std::nullopt));
         return std::nullopt;
       }, "/f", std::string(40, 'f'), {kStat, kOpen, kFstat, kRead, kRead, kRead, kFstat, kClose}},
      {"a server that sends bare permission bits", [](const SftpRequest& r) -> std::optional<Action> {
         // Permission bits with no type bits are still read as a regular file.
         if (r.type == kStat || r.type == kFstat) return one(Reply::attrs(r.id, 40, 0644));
         return std::nullopt;
       }, "/f", std::string(40, 'f'), {kStat, kOpen, kFstat, kRead, kRead, kRead, kFstat, kClose}},
      {"stat refused", on(kStat, [](auto& r) { return one(Reply::status(r.id, 3, "denied")); }), "/f",
       std::unexpected("Permission denied: denied"), {kStat}},
      {"stat answered with a handle", on(kStat, [](auto& r) { return one(Reply::handle(r.id, "h")); }), "/f",
       std::unexpected("Unexpected packet"), {kStat}},
      {"fstat refused", on(kFstat, [](auto& r) { return one(Reply::status(r.id, 4, "no")); }), "/f",
       std::unexpected("Failure: no"), {kStat, kOpen, kFstat, kClose}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs = std::make_shared<FakeFs>();
    fs->files["/f"] = std::string(40, 'f');
    // An empty folder: the path exists, which the read must refuse as a folder.
    fs->folders["/dir"] = {};
    fs->specials = {{"/fifo", kFifoMode}, {"/zero", kCharDeviceMode}, {"/disk", kBlockDeviceMode},
                    {"/sock", kSocketMode}};
    fs->hook = c.hook;
    auto s = started();
    ASSERT_TRUE(s);
    auto got = read(*s, c.path);
    EXPECT_EQ(got, c.result);
    // The close is queued, not awaited: wait for it to arrive.
    std::vector<std::uint8_t> sent;
    // The close is not awaited, so wait for the whole expected sequence plus INIT before comparing
    // it.
    for (const auto& r : server->wait_for_requests(c.sent.size() + 1)) sent.push_back(r.type);
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.sent);
  }
}

TEST_F(SftpClientTest, RefusedReadsLeaveTheSessionWorking) {
  fs->files["/f"] = "abc";
  fs->folders["/d"] = {{{"a.pdf", 1}}};
  fs->specials = {{"/fifo", kFifoMode}, {"/zero", kCharDeviceMode}};
  auto s = started();
  ASSERT_TRUE(s);
  // The FIFO is asked for twice: a refusal comes from STAT, before any OPEN, so no unanswered OPEN
  // is left to block the second try or what follows.
  for (const char* path : {"/fifo", "/zero", "/d", "/fifo"}) {
    auto refused = read(*s, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().rfind("Only regular files can be read: ", 0), 0u) << refused.error();
  }
  EXPECT_EQ(read(*s, "/f").value(), "abc");
  EXPECT_TRUE(list(*s, "/d"));
}

// A file past the bound is refused from its size, before any read; a server
// that sends no size has the bytes counted. The session goes on.
TEST_F(SftpClientTest, AFileLargerThanTheBoundIsRefused) {
  // 3 MiB, against a bound of 2 MiB.
  const std::string big(3 << 20, 'b');
  const struct {
    const char* what;
    std::function<std::optional<Action>(const SftpRequest&)> hook;
    std::vector<std::uint8_t> sent;  // after INIT
  } cases[] = {
      {"by its stat", nullptr, {kStat}},
      {"by its fstat, grown since the stat", [](const SftpRequest& r) -> std::optional<Action> {
         // The STAT claims 10 bytes, so only the FSTAT after the OPEN shows the real size; the
         // handle is then closed without any READ.
         if (r.type == kStat) return one(Reply::attrs(r.id, 10, kRegularMode));
         return std::nullopt;
       }, {kStat, kOpen, kFstat, kClose}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs = std::make_shared<FakeFs>();
    fs->files["/big"] = big;
    fs->hook = c.hook;
    auto s = started();
    ASSERT_TRUE(s);
    // The refusal states the size in whole megabytes: 3 MiB reads "3 MB".
    EXPECT_EQ(read(*s, "/big", 2 << 20), std::unexpected(std::string("too large to open: 3 MB")));
    std::vector<std::uint8_t> sent;
    for (const auto& r : server->wait_for_requests(c.sent.size() + 1)) sent.push_back(r.type);
    sent.erase(sent.begin());
    EXPECT_EQ(sent, c.sent);
    // A bound equal to the size is not exceeded, and the same session reads the whole file.
    EXPECT_EQ(read(*s, "/big", 3 << 20).value().size(), big.size());
  }
  fs = std::make_shared<FakeFs>();
  fs->files["/big"] = big;
  // No size is sent anywhere, so the bytes are counted as they arrive, and the read is refused
  // once they pass 1 MiB.
  fs->hook = [](const SftpRequest& r) -> std::optional<Action> {
    if (r.type == kStat || r.type == kFstat) return one(Reply::attrs(r.id, std::nullopt, std::nullopt));
    return std::nullopt;
  };
  auto s = started();
  ASSERT_TRUE(s);
  auto refused = read(*s, "/big", 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("too large to open: ", 0), 0u) << refused.error();
  // With no bound (UINT64_MAX) the same file reads in full.
  EXPECT_EQ(read(*s, "/big").value(), big);
}

TEST_F(SftpClientTest, AGrowingFileIsReadNoFurtherThanItsSizeAtTheOpen) {
  const struct {
    const char* what;
    std::size_t size_at_open;  // 32 + 32 + 64 + ... : 512 after five reads
    std::size_t reads;
  } cases[] = {
      // Every read finds as much as it asks for: the sixth asks 512 past 512.
      {"growing faster than it is read", 1000, 6},
      // Whole after five reads; the read at its size finds what came since.
      {"appended to after the open", 512, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs = std::make_shared<FakeFs>();
    std::string opened(c.size_at_open, '\0');
    for (std::size_t i = 0; i < opened.size(); ++i) opened[i] = static_cast<char>('a' + i % 26);
    fs->files["/grows"] = opened;
    // Every READ gets as many bytes as it asks for: the opened content where it reaches, 'g'
    // beyond it, as if the file kept growing.
    fs->hook = [opened](const SftpRequest& r) -> std::optional<Action> {
      if (r.type != kRead) return std::nullopt;
      std::string data(r.read_length(), 'g');
      const std::uint64_t at = r.read_offset();
      for (std::size_t i = 0; i < data.size() && at + i < opened.size(); ++i) data[i] = opened[at + i];
      return one(Reply::data(r.id, data));
    };
    auto s = started();
    ASSERT_TRUE(s);
    auto got = read(*s, "/grows");
    ASSERT_TRUE(got) << got.error();
    // The result stops at the size the FSTAT gave at the open, whatever the later replies carried.
    EXPECT_TRUE(*got == opened) << got->size() << " bytes";
    // INIT, STAT, OPEN and FSTAT, the reads, a second FSTAT and the CLOSE.
    auto reqs = server->wait_for_requests(1 + 3 + c.reads + 2);
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](const SftpRequest& r) { return r.type == kRead; }),
              static_cast<std::ptrdiff_t>(c.reads));
    EXPECT_EQ(reqs.back().type, kClose);
  }
}

// ---- a rename after a read -----------------------------------------------------------------

const std::pair<std::uint32_t, std::uint32_t> kOwner{1000, 100};

TEST_F(SftpClientTest, ARenameGivenWhatWasReadStatsFirstAndRefusesAnotherFile) {
  struct Case {
    const char* what;
    std::function<void(FakeFs&)> change;                           // after the read
    std::function<std::optional<Action>(const SftpRequest&)> hook;  // while it is read and renamed
    std::expected<void, std::string> result;
    std::vector<std::uint8_t> sent;  // from the rename on
  };
  // The one text a rename under a changed read refuses with.
  const std::string changed(platform::kChangedSinceRead);
  const auto rewritten = [](std::string content) {
    return [content](FakeFs& fs) { fs.files["/d/a.pdf"] = content; };
  };
  const std::vector<Case> cases = {
      // Set aside, its attributes asked again there, then named.
      {"unchanged", nullptr, nullptr, {}, {kStat, kRename, kStat, kRename}},
      {"another modification time", [](FakeFs& fs) { fs.mtimes["/d/a.pdf"] += 1; }, nullptr,
       std::unexpected(changed), {kStat}},
      {"another size", rewritten("AAAA"), nullptr, std::unexpected(changed), {kStat}},
      {"the same attributes: nothing more to tell", rewritten("B"), nullptr, {}, {kStat, kRename, kStat, kRename}},
      {"gone", [](FakeFs& fs) { fs.files.erase("/d/a.pdf"); }, nullptr,
       std::unexpected("No such file: No such file"), {kStat}},
      {"only the access time moves",
       nullptr,
       [n = 0u](const SftpRequest& r) mutable -> std::optional<Action> {
         if (r.type != kStat && r.type != kFstat) return std::nullopt;
         // Every STAT and FSTAT reports a new access time, with all other attributes fixed; the
         // rename must still go ahead, so the access time is not compared.
         return one(Reply::attrs(r.id, 1, kRegularMode, 7, ++n, kOwner));
       },
       {}, {kStat, kRename, kStat, kRename}},
      {"modified between the open and the last read",
       nullptr,
       [fstats = 0](const SftpRequest& r) mutable -> std::optional<Action> {
         if (r.type != kFstat) return std::nullopt;
         // The FSTAT at the open gives time 7 and the one after the reads gives 8: the file
         // changed while it was read, which the rename must refuse.
         return one(Reply::attrs(r.id, 1, kRegularMode, ++fstats == 1 ? 7 : 8, 0, kOwner));
       },
       std::unexpected(changed), {kStat}},
      {"fewer bytes than its size at the open",
       nullptr,
       [](const SftpRequest& r) -> std::optional<Action> {
         // A size of 40, but the first READ meets the end of file: fewer bytes than the open
         // announced, which the rename refuses as a change.
         if (r.type == kStat || r.type == kFstat) return one(Reply::attrs(r.id, 40, kRegularMode, 7, 0, kOwner));
         if (r.type == kRead) return one(Reply::status(r.id, 1, "End of file"));
         return std::nullopt;
       },
       std::unexpected(changed), {kStat}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs = std::make_shared<FakeFs>();
    fs->files["/d/a.pdf"] = "A";
    fs->mtimes["/d/a.pdf"] = 7;
    fs->owners["/d/a.pdf"] = kOwner;  // every field sent: the attributes alone decide
    fs->hook = c.hook;
    auto s = started();
    ASSERT_TRUE(s);
    auto read = test::run_on(pool, ssh::sftp_read_file(*s, "/d/a.pdf"));
    ASSERT_TRUE(read) << read.error();
    if (c.change) c.change(*fs);
    // How many requests the server has seen; only what follows counts as the rename's.
    const std::size_t mark = server->wait_for_requests(1).size();
    // The read's close was queued, not awaited: it may arrive after this mark.
    auto renamed = test::run_on(pool, ssh::sftp_rename(*s, "/d/a.pdf", "/d/b.pdf", read->identity));
    EXPECT_EQ(renamed, c.result);
    std::vector<std::uint8_t> sent;
    auto reqs = server->requests();
    for (std::size_t i = mark; i < reqs.size(); ++i) {
      // The read's CLOSE may land on either side of the mark, so CLOSEs are left out of the
      // comparison.
      if (reqs[i].type != kClose) sent.push_back(reqs[i].type);
    }
    EXPECT_EQ(sent, c.sent);
    if (!c.result) {
      // A refused rename leaves nothing under the new name.
      EXPECT_FALSE(fs->files.count("/d/b.pdf"));
    }
    // Nothing is left under a private name.
    for (const auto& [path, content] : fs->files) EXPECT_TRUE(path == "/d/a.pdf" || path == "/d/b.pdf") << path;
  }
}

TEST_F(SftpClientTest, WhenTheAttributesCannotTellTheRenameReadsTheFileAgainAndComparesItsBytes) {
  using Hook = std::function<std::optional<Action>(FakeFs&, const SftpRequest&)>;
  struct Case {
    const char* what;
    bool mtime_sent, owner_sent;
    std::function<void(FakeFs&)> change;  // when the rename's STAT arrives
    Hook later;                           // from the rename's STAT on
    std::expected<void, std::string> result;
    std::vector<std::uint8_t> sent;  // from the rename on
    // When false, the read's digest is dropped, so there are no bytes to compare the re-read with.
    bool digest = true;              // the read's bytes known
  };
  const std::string changed(platform::kChangedSinceRead);
  // Its attributes, then set aside and asked again there, then read whole.
  const std::vector<std::uint8_t> read_again = {kStat, kRename, kStat, kStat, kOpen, kFstat, kRead, kRead, kFstat};
  // Then the new name, or the old one back.
  auto then = [](std::vector<std::uint8_t> v, std::uint8_t last) {
    // Appends the last request: the RENAME to the new name, or the one that puts the file back
    // under its old name.
    v.push_back(last);
    return v;
  };
  const auto rewritten = [](std::string content) {
    return [content](FakeFs& fs) { fs.files["/d/a.pdf"] = content; };
  };
  const std::vector<Case> cases = {
      {"no modification time, unchanged", false, true, nullptr, nullptr, {}, then(read_again, kRename)},
      {"no owner, unchanged", true, false, nullptr, nullptr, {}, then(read_again, kRename)},
      {"neither, unchanged", false, false, nullptr, nullptr, {}, then(read_again, kRename)},
      {"no modification time, rewritten with as many bytes", false, true, rewritten("B"), nullptr,
       std::unexpected(changed), then(read_again, kRename)},
      {"no owner, rewritten with as many bytes in the same second", true, false, rewritten("B"), nullptr,
       std::unexpected(changed), then(read_again, kRename)},
      // What the attributes do tell still refuses at once.
      {"no modification time, another size", false, true, rewritten("AAAA"), nullptr, std::unexpected(changed),
       {kStat}},
      {"everything sent at the read, the time left out at the rename", true, true, nullptr,
       [](FakeFs&, const SftpRequest& r) -> std::optional<Action> {
         if (r.type != kStat && r.type != kFstat) return std::nullopt;
         // The read saw the modification time, but from the rename's STAT on it is left out: the
         // attributes can no longer tell, so the file is read again.
         return one(Reply::attrs(r.id, 1, kRegularMode, std::nullopt, 0, kOwner));
       },
       {}, then(read_again, kRename)},
      {"appended to while read again", false, true, nullptr,
       [](FakeFs& fs, const SftpRequest& r) -> std::optional<Action> {
         // During the re-read the file becomes "AB": its bytes differ from the read's, so after
         // one READ and the FSTAT it is put back and the rename is refused.
         if (r.type == kRead) fs.files[fs.handles[r.string_at(0)]] = "AB";
         return std::nullopt;
       },
       std::unexpected(changed), {kStat, kRename, kStat, kStat, kOpen, kFstat, kRead, kFstat, kRename}},
      {"gone before it is opened again", false, true, nullptr,
       [](FakeFs&, const SftpRequest& r) -> std::optional<Action> {
         // The re-open fails: its error comes back unchanged, and a last RENAME puts the file back
         // under its old name.
         if (r.type == kOpen) return one(Reply::status(r.id, 2, "No such file"));
         return std::nullopt;
       },
       std::unexpected("No such file: No such file"), {kStat, kRename, kStat, kStat, kOpen, kRename}},
      {"the read's bytes not known", false, true, nullptr, nullptr, std::unexpected(changed), {kStat}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs = std::make_shared<FakeFs>();
    fs->files["/d/a.pdf"] = "A";
    if (c.mtime_sent) fs->mtimes["/d/a.pdf"] = 7;
    if (c.owner_sent) fs->owners["/d/a.pdf"] = kOwner;
    // Changed on the server's own thread, in the order of the requests.
    fs->hook = [&c, raw = fs.get(), stats = 0](const SftpRequest& r) mutable -> std::optional<Action> {
      // The second STAT is the rename's first; the read sent the first. The change runs on the
      // server's own thread, exactly between the read and the rename.
      if (r.type == kStat && ++stats == 2 && c.change) c.change(*raw);
      // From that STAT on, `later` gets the first say on every request.
      if (stats >= 2 && c.later) return c.later(*raw, r);
      return std::nullopt;
    };
    auto s = started();
    ASSERT_TRUE(s);
    auto read = test::run_on(pool, ssh::sftp_read_file(*s, "/d/a.pdf"));
    ASSERT_TRUE(read) << read.error();
    // The read saw the same attributes at its open and after its last byte.
    EXPECT_TRUE(read->identity.settled);
    // Without a digest, a change the attributes cannot tell cannot be ruled out, so the rename
    // refuses right after its STAT.
    if (!c.digest) read->identity.content_sha256.reset();
    const std::size_t mark = server->wait_for_requests(1).size();
    auto renamed = test::run_on(pool, ssh::sftp_rename(*s, "/d/a.pdf", "/d/b.pdf", read->identity));
    EXPECT_EQ(renamed, c.result);
    std::vector<std::uint8_t> sent;
    auto reqs = server->requests();
    for (std::size_t i = mark; i < reqs.size(); ++i) {
      if (reqs[i].type != kClose) sent.push_back(reqs[i].type);
    }
    EXPECT_EQ(sent, c.sent);
    // The file ends up under the new name only when the rename succeeded.
    EXPECT_EQ(fs->files.count("/d/b.pdf"), c.result ? 1u : 0u);
    EXPECT_EQ(fs->files.size(), 1u);  // under its old name or the new one, and no other
  }
}

// ---- looks for the settle rule ----------------------------------------------------------

std::size_t count_of(const std::vector<std::uint8_t>& types, std::uint8_t type) {
  return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

// A PDF whose table stands far from both ends, `padding` bytes into it.
std::string far_table_pdf(std::size_t padding) {
  // `head` ends exactly where "xref" begins, and `startxref` names that offset; `padding` bytes of
  // comment before the table and after it keep it far from both ends.
  const std::string head = "%PDF-1.7\n%" + std::string(padding, 'x') + "\n1 0 obj\n(A)\nendobj\n";
  return head + "xref\n0 1\n0000000000 65535 f \n%" + std::string(padding, 'y') +
         "\ntrailer\n<< /Size 2 >>\nstartxref\n" + std::to_string(head.size()) + "\n%%EOF\n";
}

TEST_F(SftpClientTest, ALookReadsTheHeadTheTailAndTheTrailersOffsetOnly) {
  const std::string big = far_table_pdf(200'000), small = far_table_pdf(100);
  fs->files["/d/big.pdf"] = big;
  fs->files["/d/small.pdf"] = small;
  // A 10,000-byte cap on replies: the tail has to be asked for several times, each time from where
  // the last reply stopped.
  fs->data_chunk = 10'000;  // short replies: each range is asked for again from where it stopped
  auto s = started();
  ASSERT_TRUE(s);
  auto look = test::run_on(pool, ssh::sftp_look_at_file(*s, "/d/big.pdf"));
  ASSERT_TRUE(look) << look.error();
  EXPECT_EQ(look->identity.size, big.size());
  EXPECT_TRUE(platform::looks_whole(look->sample));
  EXPECT_TRUE(platform::sample_matches(look->sample, std::span(reinterpret_cast<const std::uint8_t*>(big.data()), big.size())));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;
  for (const auto& r : server->requests()) {
    if (r.type == kRead) reads.emplace_back(r.read_offset(), r.read_length());
  }
  // `tail` is where the tail piece starts; `offset` is the first "xref", the table that
  // `startxref` names.
  const std::uint64_t tail = big.size() - platform::kLookTail, offset = big.find("xref");
  std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {{0, platform::kLookHead}};
  for (std::uint64_t at = tail; at < big.size(); at += 10'000) {
    // Each tail READ asks for everything from its offset to the end of the file.
    expected.emplace_back(at, static_cast<std::uint32_t>(big.size() - at));
  }
  // The offset piece comes last, after the head and tail have shown where the table is.
  expected.emplace_back(offset, platform::kLookAtOffset);
  EXPECT_EQ(reads, expected);
  // Then its handle is closed (not awaited: it goes out before the next request).
  EXPECT_EQ(server->wait_for_requests(1 + 3 + reads.size() + 1).back().type, kClose);

  // A small file: one read holds it all, the offset included.
  const std::size_t before = server->requests().size();
  auto small_look = test::run_on(pool, ssh::sftp_look_at_file(*s, "/d/small.pdf"));
  ASSERT_TRUE(small_look) << small_look.error();
  EXPECT_TRUE(platform::looks_whole(small_look->sample));
  std::vector<std::uint8_t> sent;
  auto reqs = server->wait_for_requests(before + 5);
  for (std::size_t i = before; i < reqs.size(); ++i) sent.push_back(reqs[i].type);
  // The small file fits in one READ, offset piece included.
  EXPECT_EQ(sent, (std::vector<std::uint8_t>{kStat, kOpen, kFstat, kRead, kClose}));
}

TEST_F(SftpClientTest, ALookRefusesWhatAReadRefusesBeforeReadingAnything) {
  fs->files["/d/large.pdf"] = std::string(5000, 'L');
  fs->specials["/d/fifo.pdf"] = kFifoMode;
  fs->folders["/d/sub"] = {};
  auto s = started();
  ASSERT_TRUE(s);
  // One byte over the bound of 4,999: the text names the file's real size.
  EXPECT_EQ(test::run_on(pool, ssh::sftp_look_at_file(*s, "/d/large.pdf", 4999)).error(), platform::too_large_text(5000));
  EXPECT_EQ(test::run_on(pool, ssh::sftp_look_at_file(*s, "/d/fifo.pdf")).error(), std::string(platform::kNotRegularFile));
  EXPECT_EQ(test::run_on(pool, ssh::sftp_look_at_file(*s, "/d/sub")).error(),
            "Only regular files can be read: the path names a folder");
  EXPECT_EQ(test::run_on(pool, ssh::sftp_look_at_file(*s, "/d/none.pdf")).error(), "No such file: No such file");
  // Each refusal comes from the STAT alone; nothing is opened.
  EXPECT_EQ(types(), (std::vector<std::uint8_t>{kInit, kStat, kStat, kStat, kStat}));
  // An empty file: nothing to read.
  fs->files["/d/empty.pdf"] = "";
  auto empty = test::run_on(pool, ssh::sftp_look_at_file(*s, "/d/empty.pdf"));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->sample.size, 0u);
  // An empty file is looked at without any READ.
  EXPECT_EQ(count_of(types(), kRead), 0u);
}

TEST_F(SftpClientTest, ARenameAfterAReadGivesTheCheckTheBytesAndTheirDigest) {
  fs->files["/d/a.pdf"] = "ORDER";
  auto s = started();
  ASSERT_TRUE(s);
  auto first = test::run_on(pool, ssh::sftp_read_file(*s, "/d/a.pdf"));
  ASSERT_TRUE(first) << first.error();
  std::string seen;
  const ssh::RemoteContentCheck refuse = [&](const ssh::RemoteRead& again) -> std::expected<void, std::string> {
    seen.assign(again.content.begin(), again.content.end());
    // The re-read's digest must equal the first read's, since the bytes did not change.
    EXPECT_EQ(again.identity.content_sha256, first->identity.content_sha256);
    // A refusing check stops the rename, and the file is put back under its old name.
    return std::unexpected("refused by the check");
  };
  EXPECT_EQ(test::run_on(pool, ssh::sftp_rename_after_read(*s, "/d/a.pdf", "/d/b.pdf", refuse)).error(),
            "refused by the check");
  // The check saw the bytes of the re-read.
  EXPECT_EQ(seen, "ORDER");
  EXPECT_EQ(fs->files.count("/d/b.pdf"), 0u);
  const ssh::RemoteContentCheck accept = [](const ssh::RemoteRead&) { return std::expected<void, std::string>{}; };
  EXPECT_TRUE(test::run_on(pool, ssh::sftp_rename_after_read(*s, "/d/a.pdf", "/d/b.pdf", accept)));
  // An accepting check lets the rename go ahead with the bytes unchanged.
  EXPECT_EQ(fs->files.at("/d/b.pdf"), "ORDER");
  // The read failing: its text, and no rename.
  EXPECT_EQ(test::run_on(pool, ssh::sftp_rename_after_read(*s, "/d/a.pdf", "/d/c.pdf", accept)).error(),
            "No such file: No such file");
  // Set aside and back, set aside and named; nothing for a file that is not there.
  EXPECT_EQ(count_of(types(), kRename), 4u);
  EXPECT_EQ(fs->files.size(), 1u);
}

TEST_F(SftpClientTest, ARenameUnderAReadOfAnotherSizeRefusesAtOnceAndReadsNoMoreThanThatSize) {
  fs->files["/d/a.pdf"] = "ORDER";
  auto s = started();
  ASSERT_TRUE(s);
  const ssh::RemoteContentCheck accept = [](const ssh::RemoteRead&) { return std::expected<void, std::string>{}; };
  const std::string changed(platform::kChangedSinceRead);
  // The STAT tells another size: nothing is moved or read.
  EXPECT_EQ(test::run_on(pool, ssh::sftp_rename_after_read(*s, "/d/a.pdf", "/d/b.pdf", accept, 4)).error(), changed);
  EXPECT_EQ(types(), (std::vector<std::uint8_t>{kInit, kStat}));
  // A server that tells no size: the bytes read count, and past the read's size it is changed.
  fs->hook = [](const SftpRequest& r) -> std::optional<Action> {
    if (r.type == kStat || r.type == kFstat) return one(Reply::attrs(r.id, std::nullopt, kRegularMode));
    return std::nullopt;
  };
  EXPECT_EQ(test::run_on(pool, ssh::sftp_rename_after_read(*s, "/d/a.pdf", "/d/b.pdf", accept, 4)).error(), changed);
  std::uint64_t asked = 0;
  for (const auto& r : server->requests()) {
    if (r.type == kRead) asked = std::max<std::uint64_t>(asked, r.read_offset() + r.read_length());
  }
  EXPECT_LE(asked, 64u);  // the reads' first piece; never the file whole at any size
  // The file was put back under its old name with its bytes.
  EXPECT_EQ(fs->files.size(), 1u);
  EXPECT_EQ(fs->files.at("/d/a.pdf"), "ORDER");
}

// ---- bounds on what the server sends -------------------------------------------------------

TEST_F(SftpClientTest, AnOverlongReplyEndsTheSessionWithoutGatheringIt) {
  const struct {
    const char* what;
    std::uint32_t length;
  } cases[] = {{"a header announcing 4 GB", 0xFFFFFFFFu}, {"one byte over the limit", ssh::kSftpMaxPacketLength + 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs = std::make_shared<FakeFs>();
    fs->files["/a"] = "x";
    fs->hook = [length = c.length](const SftpRequest& r) -> std::optional<Action> {
      if (r.type != kRename) return std::nullopt;
      // A frame header: the announced length in big-endian order, then type 101, a status reply.
      test::Bytes head = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 101};
      // The request's id, also big-endian, so the frame answers the RENAME.
      for (int i = 24; i >= 0; i -= 8) head.push_back(static_cast<std::uint8_t>(r.id >> i));
      // The start of the frame and a megabyte of it: never whole.
      return Action{{head, test::Bytes(1 << 20, 0)}, false};
    };
    // A 30-second time-out, so an error well within 20 s shows that the length check ended the
    // wait, not the time-out.
    auto s = started(30000ms);
    ASSERT_TRUE(s);
    const auto t0 = std::chrono::steady_clock::now();
    // The error comes from the header alone, before the rest of the frame is gathered.
    EXPECT_EQ(rename(*s, "/a", "/b").error(), "Limit exceeded: reply exceeds packet limit");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // not the time-out
    // The stream cannot be followed past such a frame: the session is over.
    EXPECT_EQ(rename(*s, "/a", "/b").error(), "session closed");
    EXPECT_EQ(read(*s, "/a").error(), "session closed");
    // The client ends its channel, and the server sees it.
    EXPECT_TRUE(server->wait_for_eof());
  }
}

TEST_F(SftpClientTest, RepliesAsLongAsTheAnnouncedReadLengthAreTaken) {
  // A read limit of 400,000 announced by the server, beyond the 262,144 bytes of the default
  // reads.
  fs->limits = Limits{0, 400000, 0, 0};
  std::string content(1000000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  fs->files["/f"] = content;
  auto s = started();
  ASSERT_TRUE(s);
  auto got = read(*s, "/f");
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(*got == content);
  std::uint32_t longest = 0;
  for (const auto& r : server->requests()) {
    if (r.type == kRead) longest = std::max(longest, r.read_length());
  }
  // Such a reply must fit within the client's reply bound.
  EXPECT_EQ(longest, 400000u);  // answered with frames longer than 262144 bytes
}

std::vector<Reply::Entry> thousand_names(std::size_t batch, bool empty) {
  std::vector<Reply::Entry> out;
  for (int i = 0; i < 1000; ++i) {
    if (empty) {
      // An empty name with no attributes costs only a few bytes on the wire, but still one entry
      // in memory.
      out.push_back({"", std::nullopt});  // 4 bytes on the wire: the attribute flags
    } else {
      // Names that are unique across replies.
      out.push_back({"f" + std::to_string(batch) + "-" + std::to_string(i) + ".pdf", 1});
    }
  }
  return out;
}

TEST_F(SftpClientTest, AListingEndsAtItsBoundAndTheSessionGoesOn) {
  static_assert(ssh::kSftpMaxListingBytes == 64ull << 20);
  // An archive folder: 300,000 short names, 100 to a reply as OpenSSH sends them.
  auto& archive = fs->folders["/archive"];
  // 3,000 replies of 100 names each: 300,000 entries, a large folder that still fits under the
  // bound.
  for (int b = 0; b < 3000; ++b) {
    archive.emplace_back();
    for (int i = 0; i < 100; ++i) archive.back().push_back({"s" + std::to_string(b * 100 + i) + ".pdf", 1234});
  }
  fs->folders["/small"] = {{{"a.pdf", 1}}};
  fs->folders["/endless"] = {};
  fs->folders["/endless-empty-names"] = {};
  fs->folders["/empty-replies"] = {};
  // Shared with the hook, so each case can count the READDIRs its listing sent.
  auto readdirs = std::make_shared<std::size_t>(0);
  fs->hook = [fake = fs.get(), readdirs](const SftpRequest& r) -> std::optional<Action> {
    if (r.type != kReadDir) return std::nullopt;
    ++*readdirs;
    const std::string& folder = fake->handles[r.string_at(0)];
    // The three made-up folders never answer end of file; only the bound can end their listings.
    if (folder == "/endless") return one(Reply::name(r.id, thousand_names(*readdirs, false)));
    if (folder == "/endless-empty-names") return one(Reply::name(r.id, thousand_names(*readdirs, true)));
    if (folder == "/empty-replies") return one(Reply::name(r.id, {}));
    return std::nullopt;
  };
  auto s = started();
  ASSERT_TRUE(s);

  auto listed = list(*s, "/archive");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 300000u);
  // The last reply first.
  EXPECT_EQ(listed->front().path, "/archive/s299900.pdf");
  // The first reply comes last, with its own order kept: "s99.pdf" closes it.
  EXPECT_EQ(listed->back().path, "/archive/s99.pdf");
  EXPECT_EQ(listed->back().size, 1234u);

  // What an entry costs in memory, whatever its name: no more entries are
  // gathered than the bound holds at that cost.
  static_assert(ssh::kSftpListingEntryCost >= sizeof(ssh::SftpDirEntry) + sizeof(ssh::RemoteFileEntry));
  // The most entries the bound can hold at the fixed cost per entry.
  const std::size_t most_entries = ssh::kSftpMaxListingBytes / ssh::kSftpListingEntryCost;
  const std::string too_long = "Limit exceeded: folder listing holds more than 64 MiB of names and attributes";
  const struct {
    const char* folder;
    std::size_t fewest_replies, most_replies;
  } cases[] = {
      // Names of 10 bytes and a size: past the entries of any real folder.
      {"/endless", 400, most_entries / 1000 + 1},
      // Empty names once counted 4 bytes each: 16 million entries, gigabytes.
      {"/endless-empty-names", most_entries / 1000 * 8 / 10, most_entries / 1000 + 1},
      {"/empty-replies", 100000, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    *readdirs = 0;
    // Each endless folder ends with the same bound error.
    EXPECT_EQ(list(*s, c.folder).error(), too_long);
    EXPECT_GE(*readdirs, c.fewest_replies);
    // The reply counts bracket the bound: the empty names must be charged at the full entry cost,
    // and even NAME replies that hold no entries are counted, since they end the listing too.
    EXPECT_LE(*readdirs, c.most_replies);
    // The folder's handle is closed, and the session serves the next command.
    EXPECT_EQ(server->requests().back().type, kClose);
    // The session goes on after the failure.
    EXPECT_EQ(list(*s, "/small").value().size(), 1u);
  }
}

// ---- handles ------------------------------------------------------------------------------

TEST_F(SftpClientTest, HandleLimits) {
  // A handle limit of one.
  fs->limits = Limits{0, 0, 0, 1};
  fs->files["/f"] = "abc";
  fs->folders["/d"] = {{{"a.pdf", 1}}};
  auto refuse_close = std::make_shared<bool>(false);
  fs->hook = [refuse_close](const SftpRequest& r) -> std::optional<Action> {
    if (r.type == kClose && *refuse_close) return one(Reply::status(r.id, 4, "busy"));
    return std::nullopt;
  };
  auto s = started();
  ASSERT_TRUE(s);
  // A file handle stops counting once its close is queued, whatever the answer.
  *refuse_close = true;
  // A file handle stops counting once its CLOSE is sent, so two reads in a row succeed although
  // each close is refused.
  EXPECT_EQ(read(*s, "/f").value(), "abc");
  EXPECT_EQ(read(*s, "/f").value(), "abc");
  // A folder handle counts until its close is answered Ok.
  *refuse_close = false;
  EXPECT_TRUE(list(*s, "/d"));
  // An Ok answer to a folder's CLOSE frees its handle.
  EXPECT_TRUE(list(*s, "/d"));
  *refuse_close = true;
  // The refused close fails this listing and leaves its handle counted.
  EXPECT_EQ(list(*s, "/d").error(), "Failure: busy");
  const auto before = server->requests().size();
  // With the one handle still held, the next listing and the next read are refused locally, and
  // nothing is sent.
  EXPECT_EQ(list(*s, "/d").error(), "Limit exceeded: Handle limit reached");
  EXPECT_EQ(read(*s, "/f").error(), "Limit exceeded: handle limit reached");
  EXPECT_EQ(server->requests().size(), before);
  // A rename uses no handle, so it still goes through.
  EXPECT_TRUE(rename(*s, "/f", "/g"));  // a rename needs no handle
}

// ---- lock and release --------------------------------------------------------------------

TEST_F(SftpClientTest, ConcurrentOperationsRunOneSequenceAtATime) {
  fs->files["/f"] = std::string(1000, 'r');
  fs->folders["/d"] = {{{"a.pdf", 1}}, {{"b.pdf", 2}}};
  fs->hook = [](const SftpRequest&) -> std::optional<Action> {
    // A 2 ms delay on each request gives other sequences time to slip in, if the session let them.
    std::this_thread::sleep_for(2ms);  // room for the others to interleave, if they could
    return std::nullopt;
  };
  auto s = started();
  ASSERT_TRUE(s);
  std::vector<std::future<bool>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(asio::co_spawn(pool, [](ssh::SftpSession& s) -> asio::awaitable<bool> {
      auto r = co_await ssh::sftp_read_file(s, "/f");
      co_return r.has_value() && r->content.size() == 1000;
    }(*s), asio::use_future));
    done.push_back(asio::co_spawn(pool, [](ssh::SftpSession& s) -> asio::awaitable<bool> {
      auto r = co_await ssh::sftp_list_dir(s, "/d");
      co_return r.has_value() && r->size() == 2;
    }(*s), asio::use_future));
  }
  for (auto& f : done) EXPECT_TRUE(f.get());
  // Every sequence is whole: an OPEN or OPENDIR comes only after the previous CLOSE,
  // also the queued close of a read.
  auto reqs = server->wait_for_requests(1 + 3 * 12 + 3 * 5);  // a read: stat, open, fstat, 7 reads, fstat, close
  int open = 0;
  for (const auto& r : reqs) {
    if (r.type == kOpen || r.type == kOpenDir) EXPECT_EQ(open++, 0);
    if (r.type == kRead || r.type == kReadDir) EXPECT_EQ(open, 1);
    if (r.type == kClose) EXPECT_EQ(open--, 1);
  }
  // At most one file or folder handle was ever open, and each was closed before the next was
  // opened.
  EXPECT_EQ(open, 0);
}

TEST_F(SftpClientTest, ReleaseSendsWhatIsQueuedThenEndsTheChannel) {
  fs->files["/f"] = "abc";
  auto s = started();
  ASSERT_TRUE(s);
  EXPECT_EQ(read(*s, "/f").value(), "abc");
  // Dropping the last reference ends the session.
  s.reset();
  EXPECT_TRUE(server->wait_for_eof());
  // The read's queued CLOSE was still sent before the channel ended.
  EXPECT_EQ(types().back(), kClose);
}

}  // namespace
}  // namespace velcor

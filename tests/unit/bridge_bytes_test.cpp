// Answers that are bytes: a responder with a bytes sink gets a file's content as
// it is; without one (the headless driver) it gets the same JSON array text as
// before. Either way a call is settled once, from whichever thread answers.
#include "lib/bridge.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <variant>

namespace velcor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Seen = std::variant<std::pair<bool, std::string>, Bytes>;

// Collects every answer from the responders it makes, in arrival order, so a test can check both
// which sink was used and how many times. with_bytes gives a responder with a bytes sink, and
// json_only gives one without. Both sinks capture this, so the Recorder must outlive every
// responder it hands out.
struct Recorder {
  std::vector<Seen> seen;
  Responder with_bytes() {
    return Responder([this](bool ok, std::string json) { seen.emplace_back(std::pair{ok, std::move(json)}); },
                     [this](Bytes bytes) { seen.emplace_back(std::move(bytes)); });
  }
  Responder json_only() {
    return Responder([this](bool ok, std::string json) { seen.emplace_back(std::pair{ok, std::move(json)}); });
  }
};

// Builds the JSON-sink form of Seen, so expectations compare against the same variant alternative
// the recorder stores.
Seen json(bool ok, std::string text) { return std::pair{ok, std::move(text)}; }

TEST(BridgeBytes, ResolvedBytesGoToTheBytesSinkElseAsArrayText) {
  // All 256 byte values in order, so one case covers every byte, including 0 and 255.
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  // Cases are empty input, a lone zero byte, a lone 255 and every byte value. Each case gets a
  // fresh Recorder, so seen holds exactly this case's two answers.
  for (const Bytes& bytes : {Bytes{}, Bytes{0}, Bytes{255}, all}) {
    Recorder r;
    r.with_bytes().resolve_bytes(bytes);
    // Without a bytes sink the same content must arrive on the JSON sink as ok=true with
    // byte_array_json's text.
    r.json_only().resolve_bytes(bytes);
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0], Seen(bytes));
    EXPECT_EQ(r.seen[1], json(true, byte_array_json(bytes)));
  }
}

// Each block drops its responder at the closing brace. Only the first settlement of each is
// recorded: a gives bytes {1,2}; b gives its rejection as the JSON string "\"first\"" with
// ok=false; c gives "null". Later calls, and the destructor of an answered responder, add nothing.
TEST(BridgeBytes, SettledOnceWhicheverWayComesFirst) {
  Recorder r;
  {
    Responder a = r.with_bytes();
    a.resolve_bytes({1, 2});
    a.reject("late");
    a.resolve_json("true");
  }
  {
    Responder b = r.with_bytes();
    b.reject("first");
    b.resolve_bytes({3});
  }
  {
    Responder c = r.json_only();
    c.resolve_json("null");
    c.resolve_bytes({4});
  }
  EXPECT_EQ(r.seen, (std::vector<Seen>{Bytes{1, 2}, json(false, "\"first\""), json(true, "null")}));
}

TEST(BridgeBytes, ReadFileThroughTheDispatcher) {
  test::TempFolder dir;
  std::string content = "%PDF";
  // The length argument keeps the embedded NUL, which a plain literal would cut short, so the file
  // holds 7 bytes: "%PDF", NUL, 0xFF, newline.
  content += std::string("\0\xff\n", 3);
  dir.write("a.pdf", content);
  dir.write("empty.pdf", "");

  struct Case {
    std::string path;
    Seen expected;
  };
  const std::vector<Case> cases = {
      {dir / "a.pdf", Bytes{37, 80, 68, 70, 0, 255, 10}},
      {dir / "empty.pdf", Bytes{}},
      {dir / "missing.pdf", json(false, "\"No such file or directory (os error 2)\"")},
  };
  // A missing file is rejected on the JSON sink with the OS error text as a JSON string, while an
  // empty file still resolves as empty bytes.
  for (const Case& c : cases) {
    // Shared ownership lets each sink's copy set the promise from whichever thread answers. A
    // second set_value would throw std::future_error, so an answer given twice would not pass
    // silently.
    auto promise = std::make_shared<std::promise<Seen>>();
    Invocation call;
    call.command = "read_file";
    call.payload = Json{{"path", c.path}};
    call.responder = Responder([promise](bool ok, std::string text) { promise->set_value(json(ok, std::move(text))); },
                               [promise](Bytes bytes) { promise->set_value(std::move(bytes)); });
    ASSERT_TRUE(command_dispatcher_shim(std::move(call)));
    auto answer = promise->get_future();
    // The bounded wait turns a lost answer into a failure instead of a hang.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.expected) << c.path;
  }
}

TEST(BridgeBytes, ConcurrentReadsEachAnsweredOnce) {
  test::TempFolder dir;
  constexpr int kCalls = 48;
  // File i holds i bytes, so sizes[i] == i shows each answer reached its own call and not a
  // neighbour's.
  for (int i = 0; i < kCalls; ++i) dir.write(std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
  // Sized at construction because std::atomic cannot be moved or copied into a growing vector.
  std::vector<std::atomic<int>> answers(kCalls);
  std::vector<std::size_t> sizes(kCalls);
  std::atomic<int> total{0};
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    Invocation call;
    call.command = "read_file";
    call.payload = Json{{"path", dir / std::to_string(i)}};
    // Copied into both sinks, with total and all captured by reference. The last of the kCalls
    // answers fulfils the promise.
    auto done = [&] {
      if (++total == kCalls) all.set_value();
    };
    // A JSON answer adds 100 and a bytes answer adds 1, so a count of exactly 1 means one answer,
    // and that answer was bytes.
    call.responder = Responder([&, i, done](bool, std::string) { answers[i] += 100, done(); },
                               [&, i, done](Bytes bytes) { sizes[i] = bytes.size(), answers[i]++, done(); });
    command_dispatcher_shim(std::move(call));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Gives a late duplicate answer time to land before the per-call counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i].load(), 1) << i;
    EXPECT_EQ(sizes[i], static_cast<std::size_t>(i)) << i;
  }
}

}  // namespace
}  // namespace velcor

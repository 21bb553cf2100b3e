/*
 * Exercises the command bridge end to end. It covers name lookup; the argument readers, with their
 * exact error texts and the order in which a command reads its arguments; observer events; single
 * settlement of a Responder; compact JSON output; bounded parsing of call text; and the
 * line-protocol driver. Most tests go through call, which dispatches with command_dispatcher_shim
 * and blocks on a promise for up to ten seconds. Others use command_dispatcher directly to see
 * what happened before it returned, or spawn_command with bodies that throw. Error texts all share
 * the form "invalid args `KEY` for command `CMD`: CAUSE".
 */
#include "commands/commands.hpp"
#include "lib/bridge.hpp"
#include "support/driver.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <future>
#include <thread>

namespace velcor {
namespace {

// One settled call as its JSON sink saw it.
struct Outcome {
  bool ok = false;
  std::string json;  // resolved value, or the rejection value (a JSON string)
  // Parses json and reads it as a string. It fits rejections and string results only, not numbers
  // or objects.
  std::string text() const { return Json::parse(json).get<std::string>(); }
};

// Builds a call for the window labelled "main" with a null handle. The default responder is an
// empty Responder, for tests that only read arguments.
Invocation make_call(std::string cmd, Json args, Responder responder = {}) {
  Invocation call;
  call.command = std::move(cmd);
  call.payload = std::move(args);
  call.window = WindowHandle{"main", nullptr};
  call.responder = std::move(responder);
  return call;
}

// Dispatches through the shim and waits for the single answer. The promise is shared so the
// responder can fulfil it from the answering thread after dispatch returns.
Outcome call(std::string cmd, Json args = Json::object()) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  command_dispatcher_shim(make_call(std::move(cmd), std::move(args), Responder([promise](bool ok, std::string json) {
                                      promise->set_value({ok, std::move(json)});
                                    })));
  EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  return future.get();
}

// Near misses of real names are each rejected, with the name quoted exactly as sent. For example,
// "read_file " yields "Command read_file  not found" with two spaces.
TEST(Bridge, UnknownNamesAreRejectedWithTheNameAsSent) {
  for (std::string name : {"Read_file", "read_file ", "read_files", "READ_FILE", "", "plugin:fs|remove",
                           "levenshtein_similarity_"}) {
    Outcome out = call(name, {{"path", "/tmp/x"}});
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.text(), "Command " + name + " not found");
  }
  // Every one of the 19 names listed by command_names is also recognised by is_own_command.
  EXPECT_EQ(command_names().size(), 19u);
  for (auto name : command_names()) EXPECT_TRUE(is_own_command(name)) << name;
}

// Ports must be JSON integers from 0 to 65535. A float is refused even when whole ("22.0"), "2e1"
// is reported as floating point `20.0`, and the string "22" is not coerced.
TEST(Bridge, PortArgument) {
  struct Case {
    const char* json;
    int port;  // -1: refused
    const char* cause;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"22", 22, ""},
      {"65535", 65535, ""},
      {"null", -1, "invalid type: null, expected an integer from 0 to 65535"},
      {"70000", -1, "invalid value: integer `70000`, expected an integer from 0 to 65535"},
      {"-1", -1, "invalid value: integer `-1`, expected an integer from 0 to 65535"},
      {"22.5", -1, "invalid type: floating point `22.5`, expected an integer from 0 to 65535"},
      {"22.0", -1, "invalid type: floating point `22.0`, expected an integer from 0 to 65535"},
      {"2e1", -1, "invalid type: floating point `20.0`, expected an integer from 0 to 65535"},
      {"\"22\"", -1, "invalid type: string \"22\", expected an integer from 0 to 65535"},
  };
  for (const Case& c : cases) {
    Invocation inv = make_call("ssh_connect", Json::parse(std::string("{\"port\":") + c.json + "}"));
    auto port = read_port(inv, "port");
    if (c.port >= 0) {
      ASSERT_TRUE(port.has_value()) << c.json << ": " << port.error();
      EXPECT_EQ(*port, c.port);
    } else {
      ASSERT_FALSE(port.has_value()) << c.json;
      EXPECT_EQ(port.error(), std::string("invalid args `port` for command `ssh_connect`: ") + c.cause);
    }
  }
  // An absent key has its own cause text, distinct from the null case above.
  Invocation missing = make_call("ssh_connect", Json::object());
  EXPECT_EQ(read_port(missing, "port").error(),
            "invalid args `port` for command `ssh_connect`: command ssh_connect missing required key port");
}

// An absent key and null both give nullopt, while "" stays a present, empty value. A non-string is
// refused with "expected an optional string".
TEST(Bridge, OptionalText) {
  auto read = [](const char* args) { return read_optional_text(make_call("ssh_connect", Json::parse(args)), "password"); };
  EXPECT_EQ(read("{}").value(), std::nullopt);
  EXPECT_EQ(read("{\"password\":null}").value(), std::nullopt);
  EXPECT_EQ(read("{\"password\":\"\"}").value(), std::optional<std::string>(""));
  EXPECT_EQ(read("{\"password\":\"pw\"}").value(), std::optional<std::string>("pw"));
  EXPECT_EQ(read("{\"password\":5}").error(),
            "invalid args `password` for command `ssh_connect`: invalid type: integer `5`, expected an optional string");
}

// read_text refuses null. read_text_list accepts an empty array, reports the index of the first
// bad element (integer 3 at index 1), and does not treat a lone string as a one-item list.
TEST(Bridge, TextAndListArguments) {
  auto inv = [](const char* args) { return make_call("enhance_fields", Json::parse(args)); };
  EXPECT_EQ(read_text(inv("{\"ocrText\":\"\"}"), "ocrText").value(), "");
  EXPECT_EQ(read_text(inv("{\"ocrText\":null}"), "ocrText").error(),
            "invalid args `ocrText` for command `enhance_fields`: invalid type: null, expected a string");
  EXPECT_EQ(read_text_list(inv("{\"fieldNames\":[]}"), "fieldNames").value(), std::vector<std::string>{});
  EXPECT_EQ(read_text_list(inv("{\"fieldNames\":[\"ORDER\",\"TO\"]}"), "fieldNames").value(),
            (std::vector<std::string>{"ORDER", "TO"}));
  EXPECT_EQ(read_text_list(inv("{\"fieldNames\":[\"ORDER\",3]}"), "fieldNames").error(),
            "invalid args `fieldNames` for command `enhance_fields`: invalid type: integer `3` at index 1, expected a string");
  EXPECT_EQ(read_text_list(inv("{\"fieldNames\":\"ORDER\"}"), "fieldNames").error(),
            "invalid args `fieldNames` for command `enhance_fields`: invalid type: string \"ORDER\", expected a sequence of strings");
  // read_any accepts null as a value, unlike read_text.
  EXPECT_TRUE(read_any(make_call("write_field_cache", Json::parse("{\"cache\":null}")), "cache").value().is_null());
}

// An array payload reads as if the key were missing. A bytes payload gets its own cause, naming
// the bytes payload.
TEST(Bridge, PayloadThatIsNotAnObject) {
  Invocation array_args = make_call("read_file", Json::array({"/tmp/x"}));
  EXPECT_EQ(read_text(array_args, "path").error(),
            "invalid args `path` for command `read_file`: command read_file missing required key path");
  Invocation bytes = make_call("read_file", Json::object());
  bytes.payload = BytesPayload{{1, 2, 3}};
  EXPECT_EQ(read_text(bytes, "path").error(),
            "invalid args `path` for command `read_file`: command read_file expected a value for key path but the "
            "IPC call used a bytes payload");
}

// Arguments are read in order and the first failure answers the call. With no arguments,
// rename_file reports sourcePath, and only once sourcePath reads does newFilename's bad type show.
TEST(Bridge, FirstArgumentReadFirstAndBodyNotRun) {
  Outcome out = call("rename_file");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.text(),
            "invalid args `sourcePath` for command `rename_file`: command rename_file missing required key sourcePath");
  out = call("rename_file", {{"sourcePath", "/nope/a.pdf"}, {"newFilename", 7}});
  EXPECT_EQ(out.text(),
            "invalid args `newFilename` for command `rename_file`: invalid type: integer `7`, expected a string");
  out = call("ssh_connect", {{"host", "h"}, {"port", nullptr}});
  EXPECT_EQ(out.text().rfind("invalid args `port` for command `ssh_connect`: ", 0), 0u) << out.text();
  // The read token is read after the other arguments, by every command that takes one.
  const struct {
    const char* cmd;
    Json args;
  } token_cases[] = {
      {"read_file", {{"path", "/nope/a.pdf"}}},
      {"rename_file", {{"sourcePath", "/nope/a.pdf"}, {"newFilename", "b.pdf"}}},
      {"ssh_read_file", {{"remotePath", "/nope/a.pdf"}}},
      {"ssh_rename_file", {{"oldPath", "/nope/a.pdf"}, {"newFilename", "b.pdf"}}},
  };
  for (const auto& c : token_cases) {
    Json args = c.args;
    // A bad readToken is reported only once every other argument is valid.
    args["readToken"] = 7;
    EXPECT_EQ(call(c.cmd, args).text(), std::string("invalid args `readToken` for command `") + c.cmd +
                                            "`: invalid type: integer `7`, expected an optional string");
    // A required argument missing as well: that one is refused.
    Json missing = args;
    // Removes one required key, the first in the object's iteration order. The answer must then
    // name that key, never readToken, which shows the token is read last.
    missing.erase(c.args.begin().key());
    EXPECT_EQ(call(c.cmd, missing).text().find("readToken"), std::string::npos) << c.cmd;
  }
}

// settle takes exactly "watch" or "read", case-sensitively, or null, and sameAs takes an optional
// string. When readToken is bad as well, the token is reported first.
TEST(Bridge, SettleAndSameAsAreReadAfterTheTokenAndCheckedBeforeTheBody) {
  for (const auto& [cmd, key] : {std::pair{"read_file", "path"}, std::pair{"ssh_read_file", "remotePath"}}) {
    SCOPED_TRACE(cmd);
    const std::string prefix = std::string("invalid args `settle` for command `") + cmd + "`: ";
    const Json base = {{key, "/nope/a.pdf"}};
    auto with = [&](Json extra) {
      Json args = base;
      args.update(extra);
      return call(cmd, args);
    };
    EXPECT_EQ(with({{"settle", "wait"}}).text(), prefix + "unknown variant `wait`, expected `watch` or `read`");
    EXPECT_EQ(with({{"settle", "Watch"}}).text(), prefix + "unknown variant `Watch`, expected `watch` or `read`");
    EXPECT_EQ(with({{"settle", true}}).text(), prefix + "invalid type: boolean `true`, expected an optional string");
    EXPECT_EQ(with({{"sameAs", 3}}).text(), std::string("invalid args `sameAs` for command `") + cmd +
                                                 "`: invalid type: integer `3`, expected an optional string");
    // The token is refused first.
    EXPECT_NE(with({{"settle", "wait"}, {"readToken", 1}}).text().find("`readToken`"), std::string::npos);
    // Each accepted value reaches the body, which answers for the missing file or connection
    // ("watch" would wait for the file to appear).
    for (Json extra : {Json{{"settle", "read"}}, Json{{"settle", "read"}, {"sameAs", "t"}}, Json{{"settle", nullptr}},
                       Json{{"sameAs", nullptr}}}) {
      // Each accepted combination gets past argument reading, so the answer comes from the body
      // and does not start with "invalid args".
      Outcome out = with(extra);
      EXPECT_FALSE(out.ok);
      EXPECT_NE(out.text().rfind("invalid args", 0), 0u) << out.text();
    }
  }
}

// A call passes when it succeeded or failed for a reason other than its arguments. Unknown extra
// keys are ignored, readToken may be null or "", and ssh_disconnect and ssh_is_connected accept
// array and null payloads.
TEST(Bridge, ArgumentsThatPassReachTheBody) {
  // The body's own answer (whatever it is) shows the bridge let the call through.
  auto passes = [](const char* cmd, Json args) {
    Outcome out = call(cmd, std::move(args));
    return out.ok || out.text().rfind("invalid args", 0) != 0;
  };
  EXPECT_TRUE(passes("write_field_cache", {{"cache", nullptr}}));
  EXPECT_TRUE(passes("enhance_fields", {{"ocrText", "x"}, {"fieldNames", Json::array()}}));
  EXPECT_TRUE(passes("read_file", {{"path", "/nonexistent/x.pdf"}, {"sourcePath", 1}, {"cache", "extra"}}));
  EXPECT_TRUE(passes("read_file", {{"path", "/nonexistent/x.pdf"}, {"readToken", nullptr}}));
  EXPECT_TRUE(passes("rename_file", {{"sourcePath", "/nonexistent/x.pdf"}, {"newFilename", "y.pdf"}, {"readToken", ""}}));
  EXPECT_TRUE(passes("ssh_rename_file", {{"oldPath", "/x.pdf"}, {"newFilename", "y.pdf"}, {"readToken", "t"}}));
  EXPECT_TRUE(passes("ssh_disconnect", Json::array({1, 2})));
  EXPECT_TRUE(passes("ssh_is_connected", nullptr));
}

// What an observer heard, one line per event: "read local PATH", "renamed remote FROM -> TO".
struct Heard {
  // Observer callbacks may run on whichever thread answers the call, so lines is only touched
  // under this lock.
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  // Returns and clears, so each dispatch in a test sees only the lines heard since the last take.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

// Both callbacks hold heard by reference, so heard must outlive every call that keeps this
// observer.
std::shared_ptr<const CallObserver> observer_into(Heard& heard) {
  auto observer = std::make_shared<CallObserver>();
  observer->file_read = [&heard](bool remote, const std::string& path) {
    heard.add(std::string("read ") + (remote ? "remote " : "local ") + path);
  };
  observer->file_renamed = [&heard](bool remote, const std::string& from, const std::string& to) {
    heard.add(std::string("renamed ") + (remote ? "remote " : "local ") + from + " -> " + to);
  };
  return observer;
}

// Cases run in order against one folder. The first rename moves a.pdf to b.pdf, so the next rename
// of a.pdf to c.pdf fails, and the later b.pdf cases are refused while their arguments are read.
// Nothing is ever heard by the time dispatch returns; events come only with a successful answer.
TEST(Bridge, ObserverHearsReadsAndRenamesThatSucceeded) {
  test::TempFolder dir;
  dir.write("a.pdf", "a");
  Heard heard;
  // Dispatches the call, gives what was heard before the dispatcher returned and
  // what was heard by the time the call was answered.
  auto observed = [&](const char* cmd, Json args) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    Invocation inv = make_call(cmd, std::move(args), Responder([promise](bool ok, std::string json) {
                                 promise->set_value({ok, std::move(json)});
                               }));
    inv.observer = observer_into(heard);
    // command_dispatcher takes the call by reference and returns true when it accepted it. The
    // answer may come later on another thread.
    EXPECT_TRUE(command_dispatcher(inv));
    std::vector<std::string> at_dispatch = heard.take();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    future.get();
    return std::pair{at_dispatch, heard.take()};
  };
  using Lines = std::vector<std::string>;
  const struct {
    const char* cmd;
    Json args;
    Lines at_dispatch;
    Lines by_answer;
  } cases[] = {
      // A read is heard once it answered with the file, never for a failed one.
      {"read_file", {{"path", dir / "a.pdf"}}, {}, {"read local " + (dir / "a.pdf")}},
      {"read_file", {{"path", "/nonexistent/x.pdf"}, {"settle", "read"}}, {}, {}},
      {"ssh_read_file", {{"remotePath", "/r/x.pdf"}}, {}, {}},
      {"rename_file", {{"sourcePath", dir / "a.pdf"}, {"newFilename", "b.pdf"}},
       {}, {"renamed local " + (dir / "a.pdf") + " -> " + (dir / "b.pdf")}},
      // A rename that failed, and calls refused, even past the path: nothing.
      {"rename_file", {{"sourcePath", dir / "a.pdf"}, {"newFilename", "c.pdf"}}, {}, {}},
      {"ssh_rename_file", {{"oldPath", "/r/x.pdf"}, {"newFilename", "y.pdf"}}, {}, {}},
      {"read_file", {{"path", "/nonexistent/x.pdf"}, {"settle", "wait"}}, {}, {}},
      {"read_file", {{"path", 3}}, {}, {}},
      {"ssh_read_file", {{"remotePath", "/r/x.pdf"}, {"sameAs", 1}}, {}, {}},
      {"rename_file", {{"sourcePath", dir / "b.pdf"}}, {}, {}},
      {"rename_file", {{"sourcePath", dir / "b.pdf"}, {"newFilename", "d.pdf"}, {"readToken", 1}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    auto [at_dispatch, by_answer] = observed(c.cmd, c.args);
    EXPECT_EQ(at_dispatch, c.at_dispatch);
    EXPECT_EQ(by_answer, c.by_answer);
  }
  // b.pdf exists afterwards: the refused rename to d.pdf never ran, so b.pdf was not moved.
  EXPECT_TRUE(dir.exists("b.pdf"));
}

// Similarity answers synchronously, so answer is already set when command_dispatcher returns, with
// no waiting. Two equal strings give "1.0".
TEST(Bridge, SimilarityRunsBeforeTheHandlerReturns) {
  std::optional<std::string> answer;
  Invocation inv = make_call("levenshtein_similarity", {{"a", "same"}, {"b", "same"}},
                             Responder([&](bool ok, std::string json) {
                               EXPECT_TRUE(ok);
                               answer = json;
                             }));
  ASSERT_TRUE(command_dispatcher(inv));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, "1.0");
  Outcome refused = call("levenshtein_similarity", {{"b", "x"}});
  EXPECT_EQ(refused.text(),
            "invalid args `a` for command `levenshtein_similarity`: command levenshtein_similarity missing required key a");
}

// Object keys come out sorted ("dest" before "ok", "ORDER" before "TO"), with no spaces. Whole
// floats keep ".0", and other floats use the shortest round-trip digits, so 2/3 gives
// 0.6666666666666666.
TEST(Bridge, AnswerText) {
  EXPECT_EQ(to_compact_json(Json{{"ok", true}, {"dest", "/a b/c.pdf"}}), R"({"dest":"/a b/c.pdf","ok":true})");
  EXPECT_EQ(to_compact_json(Json{{"ok", true}, {"fields", {{"TO", nullptr}, {"ORDER", "1"}}}}),
            R"({"fields":{"ORDER":"1","TO":null},"ok":true})");
  EXPECT_EQ(to_compact_json(Json(1.0)), "1.0");
  EXPECT_EQ(to_compact_json(Json(0.1)), "0.1");
  EXPECT_EQ(to_compact_json(Json(2.0 / 3.0)), "0.6666666666666666");
  // An invalid UTF-8 byte (0xFF) becomes U+FFFD, encoded EF BF BD. to_valid_utf8 does the same for
  // a lead byte cut off at the end (0xC3).
  EXPECT_EQ(to_compact_json(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
  EXPECT_EQ(to_valid_utf8("C:\\x\xC3"), "C:\\x\xEF\xBF\xBD");
}

// After the first settlement, later calls are ignored. A responder destroyed without an answer
// still answers once, as a rejection, so seen ends with two entries.
TEST(Bridge, ResponderSettlesOnce) {
  std::vector<std::pair<bool, std::string>> seen;
  {
    Responder r([&](bool ok, std::string json) { seen.emplace_back(ok, json); });
    r.reject("first");
    r.resolve_json("true");
  }
  {
    Responder dropped([&](bool ok, std::string json) { seen.emplace_back(ok, json); });
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<bool, std::string>{false, "\"first\""}));
  EXPECT_FALSE(seen[1].first);  // a dropped call is still answered, as a rejection
}

// 64 failing reads run at once. Each call's counter must end at exactly 1, and the pause after the
// last answer lets any duplicate land first.
TEST(Bridge, ConcurrentCallsAreEachAnsweredOnce) {
  constexpr int kCalls = 64;
  std::atomic<int> answers{0};
  std::vector<std::atomic<int>> per_call(kCalls);
  std::promise<void> all;
  for (int i = 0; i < kCalls; ++i) {
    command_dispatcher_shim(make_call("read_file", {{"path", "/nonexistent/" + std::to_string(i)}},
                                      Responder([&, i](bool, std::string) {
                                        per_call[i]++;
                                        if (++answers == kCalls) all.set_value();
                                      })));
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& n : per_call) EXPECT_EQ(n.load(), 1);
}

// run_driver feeds the requests as lines and gives one output line per request plus the exit code.
// Request 1 keeps its trailing space in the error. Request 4 uses a bytes payload, which read_file
// refuses. Requests 6 and 7 only need some settlement, whatever the body answered.
TEST(BridgeDriver, LineProtocolEndToEnd) {
  int exit_code = -1;
  auto lines = test::run_driver(
      {
          {{"id", 1}, {"cmd", "read_file "}, {"args", {{"path", "/x"}}}},
          {{"id", 2}, {"cmd", "ssh_connect"}, {"args", {{"host", "h"}, {"port", 70000}, {"username", "u"}}}},
          {{"id", 3}, {"cmd", "rename_file"}},
          {{"id", 4}, {"cmd", "read_file"}, {"bytes", {1, 2}}},
          {{"id", 5}, {"cmd", "levenshtein_similarity"}, {"args", {{"a", "x"}, {"b", "x"}}}},
          {{"id", 6}, {"cmd", "read_file"}, {"args", {{"path", "/nonexistent/a"}}}},
          {{"id", 7}, {"cmd", "read_file"}, {"args", {{"path", "/nonexistent/b"}}}},
      },
      &exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(lines.size(), 7u);
  EXPECT_EQ(test::settlement(lines, 1)["rejected"], "Command read_file  not found");
  EXPECT_EQ(test::settlement(lines, 2)["rejected"],
            "invalid args `port` for command `ssh_connect`: invalid value: integer `70000`, expected an integer from 0 to "
            "65535");
  EXPECT_EQ(test::settlement(lines, 3)["rejected"],
            "invalid args `sourcePath` for command `rename_file`: command rename_file missing required key sourcePath");
  EXPECT_NE(test::settlement(lines, 4)["rejected"].get<std::string>().find("bytes payload"), std::string::npos);
  EXPECT_EQ(test::settlement(lines, 5)["resolved"], 1.0);
  EXPECT_FALSE(test::settlement(lines, 6).is_null());
  EXPECT_FALSE(test::settlement(lines, 7).is_null());
}

// throws_std and throws_other contain co_return, so they are coroutines and throw after the task
// starts. adapter_throws is an ordinary function that throws before any task exists. In every case
// the call is rejected as "command NAME failed", with ": " and what() appended only for
// std::exception.
TEST(Bridge, BodyThatThrowsAnswersCommandFailed) {
  struct Body {
    static commands::Task throws_std(Invocation&) {
      throw std::runtime_error("disk on fire");
      co_return Json();
    }
    static commands::Task throws_other(Invocation&) {
      throw 42;
      co_return Json();
    }
    // An adapter that throws before it gives a task.
    static commands::Task adapter_throws(Invocation&) { throw std::length_error("too long"); }
  };
  auto run = [](std::string name, CommandBody body) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    spawn_command(make_call(std::move(name), Json::object(), Responder([promise](bool ok, std::string json) {
                              promise->set_value({ok, std::move(json)});
                            })),
                  body);
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  };
  Outcome a = run("read_file", Body::throws_std);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "command read_file failed: disk on fire");
  EXPECT_EQ(run("pick_files", Body::throws_other).text(), "command pick_files failed");
  EXPECT_EQ(run("rename_file", Body::adapter_throws).text(), "command rename_file failed: too long");
}

// Exactly kMaxCallNesting levels parse, and one more is refused. Deep nesting, whether closed
// arrays or 100000 unclosed objects, is refused for depth rather than as a syntax error.
TEST(Bridge, BoundedParseOfCallArguments) {
  struct Case {
    std::string text;
    const char* error_part;  // nullptr: parsed
  };
  const Case cases[] = {
      {"{}", nullptr},
      {" [1, {\"a\": null}] ", nullptr},
      {std::string(kMaxCallNesting, '[') + std::string(kMaxCallNesting, ']'), nullptr},
      {std::string(kMaxCallNesting + 1, '[') + std::string(kMaxCallNesting + 1, ']'), "nest deeper than 512 levels"},
      {std::string(100000, '[') + std::string(100000, ']'), "nest deeper than 512 levels"},
      {[] {
         std::string members;
         for (int i = 0; i < 100000; ++i) members += "{\"a\":";
         return members;
       }(),
       "nest deeper than 512 levels"},
      {std::string("{}\0garbage", 10), "a NUL byte at offset 2 is not JSON"},
      {std::string("{\"a\":\"x\0\"}", 10), "a NUL byte at offset 7"},
      {"", "parse error at line 1, column 1"},
      {"{\"a\": tru}", "parse error at line 1, column"},
      {"{} {}", "parse error at line 1, column 4"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_bounded_json(c.text);
    if (c.error_part == nullptr) {
      EXPECT_TRUE(parsed.has_value()) << c.text.substr(0, 40) << ": " << parsed.error();
      continue;
    }
    ASSERT_FALSE(parsed.has_value()) << c.text.substr(0, 40);
    EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << parsed.error();
    // Error texts never carry the JSON library's own exception prefix.
    EXPECT_EQ(parsed.error().find("[json.exception"), std::string::npos) << parsed.error();
  }
}

// Builds 200,000 nested arrays in a loop, each emplace_back returning the new inner array.
// take_any must move the value out, and a key it cannot find is reported as missing.
TEST(Bridge, AnyValueArgumentIsMovedNotCopied) {
  // A copy of this value would recurse 200,000 levels deep.
  Json deep = Json::array();
  Json* inner = &deep;
  for (int i = 0; i < 200000; ++i) inner = &inner->emplace_back(Json::array());
  Invocation c = make_call("write_field_cache", Json::object());
  std::get<Json>(c.payload)["cache"] = std::move(deep);
  auto taken = take_any(c, "cache");
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->is_array());
  EXPECT_EQ(take_any(c, "other").error(),
            "invalid args `other` for command `write_field_cache`: command write_field_cache missing required key other");
}

TEST(BridgeDriver, MalformedLinesAreRefusedAndTheDriverGoesOn) {
  const std::string deep = R"({"id":1,"cmd":"write_field_cache","args":{"cache":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}}";
  test::Driver driver;
  driver.send_raw(deep);
  driver.send_raw(R"({"id":2,"cmd":"read_file","bytes":["x"]})");
  driver.send_raw(R"({"id":3,"cmd":"read_file","bytes":"ab"})");
  driver.send_raw(R"({"id":4,"cmd":"read_file","bytes":{"a":"b"}})");
  driver.send_raw(R"({"id":5,"cmd":"read_file","bytes":[300,-1]})");
  driver.send_raw(std::string("{\"id\":6,\"cmd\":\"read_file\"}\0{\"junk\"", 36));
  driver.send_raw(R"({"id":7,"cmd":5})");
  driver.send_raw(R"({"id":8,"cmd":"levenshtein_similarity","args":{"a":"x","b":"x"}})");
  std::vector<Json> lines;
  // Exit code 0 shows the driver ran to the end of its input.
  EXPECT_EQ(driver.finish(&lines), 0);  // alive to the end, no crash
  ASSERT_EQ(lines.size(), 8u);
  const char* causes[] = {"nest deeper than 513 levels", "\"bytes\" is not an array of integers from 0 to 255",
                          "\"bytes\" is not an array", "\"bytes\" is not an array", "\"bytes\" is not an array",
                          "a NUL byte at offset 26 is not JSON", "\"cmd\" is not a string"};
  for (std::size_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(lines[i].contains("error")) << lines[i];
    const std::string text = lines[i]["error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("not a request: ")) << text;
    EXPECT_NE(text.find(causes[i]), std::string::npos) << text;
  }
  EXPECT_EQ(test::settlement(lines, 8)["resolved"], 1.0);
}

}  // namespace
}  // namespace velcor

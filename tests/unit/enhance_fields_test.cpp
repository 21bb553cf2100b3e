// enhance_fields against a local HTTPS server with a CA made by the test, in
// process through the dispatcher and through the headless driver.

#include "lib/bridge.hpp"
#include "support/ai_server.hpp"
#include "support/driver.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace velcor {
namespace {

using test::AiServer;
using test::TempFolder;
using test::TestPki;

// The only key the test server accepts; expect_answer checks that it never appears in any answer
// text.
const std::string kKey = "gsk_test_0123456789abcdef";
// The body the server returns on a bad key. The 401 case expects it to be passed through verbatim
// in the rejection text.
const std::string kUnauthorizedBody =
    R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})";
// The rejection text expected whenever no usable key can be found.
constexpr const char* kNoKey = "GROQ_API_KEY not found in .env file";

// A function-local static, so the CA and certificates are created once and shared by every test
// that uses them.
const TestPki& pki() {
  static const TestPki instance;
  return instance;
}

// ---- the server's side ---------------------------------------------------------

Json chat_reply(Json content) {
  // Wraps the content in a chat-completion reply with one choice. The client must reach
  // choices[0].message.content to find the model's answer.
  Json message = {{"role", "assistant"}, {"content", std::move(content)}};
  Json choice = {{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}};
  return {{"id", "chatcmpl-1"}, {"object", "chat.completion"}, {"choices", Json::array({choice})},
          {"usage", {{"prompt_tokens", 120}, {"total_tokens", 140}}}};
}

// A reply whose declared body is longer than what is sent before the connection ends.
void cut_body(httplib::Response& res, int status) {
  res.status = status;
  // The reply declares 100 bytes but writes only 9 and then returns false, so the connection ends
  // partway through the body.
  res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
    sink.write("{\"error\":", 9);
    return false;
  });
}

// Counts the "latch" requests that have arrived. Each one waits until `expected` have arrived, or
// for at most 15 seconds.
struct Latch {
  std::mutex mutex;
  std::condition_variable cv;
  int expected = 0;
  int arrived = 0;
};

// Holds the replies of "case:slow" until the test opens it, so that another
// call's answer comes first however loaded the machine is.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
};
// A function-local static, so the gate and its open flag persist from one test to the next; each
// test that uses it closes it first.
Gate& slow_gate() {
  static Gate gate;
  return gate;
}
// Notifies while still holding the lock, so no waiter can miss the change to open.
void set_slow_gate(bool open) {
  std::lock_guard lock(slow_gate().mutex);
  slow_gate().open = open;
  slow_gate().cv.notify_all();
}

// Plays the case named by the document text ("case:NAME ...") after checking the key.
AiServer::Handler player(Latch* latch = nullptr) {
  return [latch](const httplib::Request& req, httplib::Response& res) {
    // The key is checked before the case is looked at, so a wrong key always gets a 401 whatever
    // the document text says.
    if (req.get_header_value("Authorization") != "Bearer " + kKey) {
      res.status = 401;
      res.set_content(kUnauthorizedBody, "application/json");
      return;
    }
    // Passing false makes parse return a discarded value instead of throwing, and an unparsable
    // body then gives an empty prompt.
    Json body = Json::parse(req.body, nullptr, false);
    std::string prompt = body.is_discarded() ? "" : body["messages"][0]["content"].get<std::string>();
    // 15 is the length of "Document text:\n"; what follows the marker is the OCR text, which
    // starts with "case:NAME".
    std::string doc = prompt.substr(std::min(prompt.size(), prompt.find("Document text:\n") + 15));
    // A prefix match, so text after the case name, such as an index or quoted words, does not
    // change the case chosen.
    auto is = [&doc](std::string_view name) { return doc.starts_with("case:" + std::string(name)); };
    auto chat = [&res](Json content) { res.set_content(chat_reply(std::move(content)).dump(), "application/json"); };

    if (is("good")) return chat(R"({"TO":"MORVALE TRADERS (K) LTD","ORDER":"JQZ01024"})");
    if (is("fenced")) {
      return chat("Sure! Here are the fields:\n```json\n{\n  \"TO\": \"Acme Ltd\",\n  \"ORDER\": null\n}\n```\nAnything else?");
    }
    if (is("extra")) return chat(R"({"zeta": 1, "ORDER": "X", "alpha": [1, 2.0, {"b": null}], "ORDER": "Y"})");
    if (is("emptyobject")) return chat("{}");
    if (is("two")) return chat(R"({"ORDER":"A"} or maybe {"ORDER":"B"})");
    if (is("prose")) return chat("I could not find any of the fields.");
    // The next three cases break the expected reply shape in different ways: no choices, a null
    // content, and a choice without a message.
    if (is("nochoices")) return res.set_content(R"({"choices":[]})", "application/json");
    if (is("nullcontent")) return chat(nullptr);
    if (is("nomessage")) return res.set_content(R"({"choices":[{"text":"{}"}]})", "application/json");
    if (is("html")) return res.set_content("<!DOCTYPE html><html><body>Welcome</body></html>", "text/html");
    if (is("status401")) {
      res.status = 401;
      return res.set_content(kUnauthorizedBody, "application/json");
    }
    if (is("cut503")) return cut_body(res, 503);
    if (is("cut200")) return cut_body(res, 200);
    if (is("latin429")) {
      res.status = 429;
      return res.set_content("Trop de requ\xeates", "text/plain; charset=ISO-8859-1");
    }
    if (is("status599")) {
      res.status = 599;
      return res.set_content("odd", "text/plain");
    }
    // Blocks this server thread for up to 30 seconds until the test opens the gate.
    if (is("slow")) {
      std::unique_lock lock(slow_gate().mutex);
      slow_gate().cv.wait_for(lock, std::chrono::seconds(30), [] { return slow_gate().open; });
      return chat(R"({"ORDER":"slow"})");
    }
    if (is("latch") && latch) {
      std::unique_lock lock(latch->mutex);
      ++latch->arrived;
      latch->cv.notify_all();
      latch->cv.wait_for(lock, std::chrono::seconds(15), [latch] { return latch->arrived >= latch->expected; });
      // Every latched call answers with the arrival count it saw. That count equals `expected`
      // only if all the calls were waiting on the server at the same time.
      return chat(Json({{"arrived", latch->arrived}}).dump());
    }
    // An unknown case name gets a 400 reply.
    res.status = 400;
    res.set_content("unknown case", "text/plain");
  };
}

// ---- the cases -------------------------------------------------------------------

struct Case {
  // The case name the server plays is not this field but the text after "case:".
  const char* name;
  std::string text;   // ocrText
  bool ok;
  std::string answer;  // the resolved JSON text, or the rejection text
  bool prefix = false;  // the rejection text only begins with `answer`
};

std::vector<Case> reply_cases() {
  // In "extra keys" the reply repeats "ORDER", and the expected answer keeps the last value "Y"
  // with keys in sorted order and 2.0 kept as written. "two objects" fails because the text holds
  // more than one JSON object.
  return {
      {"good", "case:good", true, R"({"fields":{"ORDER":"JQZ01024","TO":"MORVALE TRADERS (K) LTD"},"ok":true})"},
      {"fenced", "case:fenced", true, R"({"fields":{"ORDER":null,"TO":"Acme Ltd"},"ok":true})"},
      {"extra keys", "case:extra", true, R"({"fields":{"ORDER":"Y","alpha":[1,2.0,{"b":null}],"zeta":1},"ok":true})"},
      {"empty object", "case:emptyobject", true, R"({"fields":{},"ok":true})"},
      {"two objects", "case:two", false, "Failed to parse JSON from AI response: ", true},
      {"no object", "case:prose", false, "No JSON found in response"},
      {"choices empty", "case:nochoices", false, "Invalid response structure from Groq"},
      {"content null", "case:nullcontent", false, "Invalid response structure from Groq"},
      {"no message", "case:nomessage", false, "Invalid response structure from Groq"},
      {"html page", "case:html", false, "Failed to parse Groq response: ", true},
      {"401 json body", "case:status401", false, "Groq API error (401 Unauthorized): " + kUnauthorizedBody},
      {"503 unreadable", "case:cut503", false, "Groq API error (503 Service Unavailable): "},
      {"2xx unreadable", "case:cut200", false, "Failed to parse Groq response: ", true},
      {"latin-1 body", "case:latin429", false, "Groq API error (429 Too Many Requests): Trop de requ\u00eates"},
      {"unregistered status", "case:status599", false, "Groq API error (599 <unknown status code>): odd"},
  };
}

// `arrived` stays false in a default Answer, which is what the wait helpers return on a timeout.
struct Answer {
  bool ok = false;
  std::string text;  // resolved JSON text, or the rejection message
  bool arrived = false;
};

Answer from_settlement(bool ok, const std::string& json_text) {
  if (ok) return {true, json_text, true};
  // A rejection is settled as a JSON string, so it is decoded to plain text before comparison.
  return {false, Json::parse(json_text).get<std::string>(), true};
}

void expect_answer(const Case& c, const Answer& a) {
  ASSERT_TRUE(a.arrived) << c.name;
  EXPECT_EQ(a.ok, c.ok) << c.name << ": " << a.text;
  if (c.prefix) {
    EXPECT_TRUE(a.text.starts_with(c.answer)) << c.name << ": " << a.text;
    // For prefix cases, some description from the client must follow the fixed text.
    EXPECT_GT(a.text.size(), c.answer.size()) << c.name << ": the client's description is missing";
  } else {
    EXPECT_EQ(a.text, c.answer) << c.name;
  }
  // No answer, whether success or failure, may contain the API key.
  EXPECT_EQ(a.text.find(kKey), std::string::npos) << c.name;
}

// ---- in process --------------------------------------------------------------------

class ScopedEnv {
 public:
  // Saves any value already set so the destructor can put it back; a null value means the variable
  // is unset.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Restores the saved value, or unsets the variable if there was none before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs in a fresh folder, so no `.env` of the build tree is found.
class EnhanceFieldsInProcess : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the temporary folder exists before the body
  // changes into it.
  EnhanceFieldsInProcess() : key_("GROQ_API_KEY", kKey.c_str()), no_proxy_("no_proxy", "127.0.0.1") {
    char buf[4096];
    // Falls back to "/" if the current directory cannot be read, so the destructor always has
    // somewhere to return to.
    old_cwd_ = ::getcwd(buf, sizeof buf) ? buf : "/";
    EXPECT_EQ(::chdir(cwd_.path().c_str()), 0);
  }
  // Returns to the previous directory so later tests do not run inside the deleted temporary
  // folder.
  ~EnhanceFieldsInProcess() override { EXPECT_EQ(::chdir(old_cwd_.c_str()), 0); }

  static std::shared_ptr<AppHost> host_for(const std::string& url, const std::string& ca) {
    auto host = std::make_shared<AppHost>();
    // Directs the command to the test server's URL and makes it trust the given CA file.
    host->ai_endpoint = AiEndpoint{url, ca};
    return host;
  }

  // Starts one call through the dispatcher; the future gives its settlement.
  static std::future<Answer> start(const std::shared_ptr<AppHost>& host, Json args) {
    // The promise is shared so the responder callback can be copied and still fulfil the one
    // future. It is settled once per call.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation call;
    call.command = "enhance_fields";
    call.payload = std::move(args);
    call.window = WindowHandle{"main", host};
    call.responder = Responder(
        [promise](bool ok, std::string json) { promise->set_value(from_settlement(ok, json)); });
    // Settlement comes asynchronously through the responder; this function returns before the call
    // has finished.
    command_dispatcher_shim(std::move(call));
    return future;
  }

  static Answer wait(std::future<Answer>& f) {
    // After 30 seconds with no settlement it returns a default Answer, which expect_answer then
    // reports as never arrived.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {};
    return f.get();
  }

  static Answer call(const std::shared_ptr<AppHost>& host, const std::string& text,
                     Json names = Json::array({"ORDER", "TO"})) {
    // The default field names are ORDER and TO, matching the two fields the prompt describes.
    auto f = start(host, {{"ocrText", text}, {"fieldNames", std::move(names)}});
    return wait(f);
  }

  TempFolder cwd_;
  std::string old_cwd_;
  ScopedEnv key_;
  ScopedEnv no_proxy_;  // the local server is never reached through a proxy of the machine
};

TEST_F(EnhanceFieldsInProcess, TheRequestOnTheWire) {
  AiServer server(pki(), player());
  auto host = host_for(server.url(), pki().ca_file());
  Answer a = call(host, "case:good \"quoted\"\tand caf\u00e9");
  EXPECT_TRUE(a.ok) << a.text;

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/openai/v1/chat/completions");
  EXPECT_EQ(seen[0].header("Authorization"), std::vector<std::string>{"Bearer " + kKey});
  EXPECT_EQ(seen[0].header("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen[0].header("Content-Length"), std::vector<std::string>{std::to_string(seen[0].body.size())});
  // Members are serialised in sorted key order. The quotes, tab and non-ASCII text of the document
  // must arrive escaped exactly like this, and Content-Length must equal the body size.
  EXPECT_EQ(seen[0].body,
            "{\"max_tokens\":500,\"messages\":[{\"content\":\"You are a document parser. Extract ONLY the following "
            "fields from the document text below.\\nRules:\\n- Return ONLY a JSON object with these exact keys: "
            "ORDER, TO\\n- Each value must be the actual data value, never the field label or document type\\n- Use "
            "null if a field is genuinely not present\\n\\nFields to extract:\\nORDER: the order reference number or "
            "PO number (e.g. JQZ01024, PO-1234) \u2014 NOT the document type\\nTO: the recipient company name (e.g. "
            "MORVALE TRADERS (K) LTD)\\n\\nDocument text:\\ncase:good \\\"quoted\\\"\\tand caf\u00e9\",\"role\":"
            "\"user\"}],\"model\":\"llama-3.3-70b-versatile\",\"temperature\":0.1}");
}

TEST_F(EnhanceFieldsInProcess, NoFieldNamesStillAsks) {
  AiServer server(pki(), player());
  // An empty field list still sends a request; the server's empty object resolves as empty fields.
  Answer a = call(host_for(server.url(), pki().ca_file()), "case:emptyobject", Json::array());
  EXPECT_EQ(a.text, R"({"fields":{},"ok":true})");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // With no names, both the list of keys and the field section are empty, but the prompt keeps its
  // fixed text around them.
  EXPECT_NE(seen[0].body.find("these exact keys: \\n- Each"), std::string::npos);
  EXPECT_NE(seen[0].body.find("Fields to extract:\\n\\n\\nDocument text:\\n"), std::string::npos);
}

TEST_F(EnhanceFieldsInProcess, EveryKindOfReply) {
  AiServer server(pki(), player());
  auto host = host_for(server.url(), pki().ca_file());
  for (const Case& c : reply_cases()) expect_answer(c, call(host, c.text));
  // A new client and connection for every call.
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.remote_port);
  // Every case came from a different client port, which means each call opened a new connection.
  EXPECT_EQ(ports.size(), reply_cases().size());
}

TEST_F(EnhanceFieldsInProcess, AWrongKeyIsTheServicesRefusal) {
  // This inner override replaces the fixture's key for this test only and is restored when the
  // test ends.
  ScopedEnv key("GROQ_API_KEY", "gsk_wrong");
  AiServer server(pki(), player());
  Answer a = call(host_for(server.url(), pki().ca_file()), "case:good");
  EXPECT_EQ(a.text, "Groq API error (401 Unauthorized): " + kUnauthorizedBody);
  EXPECT_EQ(a.text.find("gsk_wrong"), std::string::npos);
}

TEST_F(EnhanceFieldsInProcess, NoKeyOrAnUnusableKeySendsNothing) {
  AiServer server(pki(), player());
  auto host = host_for(server.url(), pki().ca_file());
  {
    // An unset key and a key that is not UTF-8 are both reported as a missing key.
    ScopedEnv key("GROQ_API_KEY", nullptr);
    EXPECT_EQ(call(host, "case:good").text, kNoKey);
  }
  {
    ScopedEnv key("GROQ_API_KEY", "gsk_\xff\xfe");  // not UTF-8
    EXPECT_EQ(call(host, "case:good").text, kNoKey);
  }
  // Keys containing control characters are rejected before anything is sent, and the error text
  // leaves out the key.
  for (const char* bad : {"gsk_line\r\nX-Injected: 1", "gsk_\x01secret", "gsk_\x7fsecret"}) {
    ScopedEnv key("GROQ_API_KEY", bad);
    Answer a = call(host, "case:good");
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("Groq API request failed: ")) << a.text;
    EXPECT_EQ(a.text.find("secret"), std::string::npos) << a.text;
    EXPECT_EQ(a.text.find("gsk_"), std::string::npos) << a.text;
  }
  // None of these calls reached the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EnhanceFieldsInProcess, ConnectionAndCertificateFailures) {
  int closed_port = 0;
  {
    // The server is destroyed at the end of this block, so its port is closed when the call is
    // made.
    AiServer gone(pki(), player());
    closed_port = gone.port();
  }
  Answer refused = call(host_for("https://127.0.0.1:" + std::to_string(closed_port) + "/openai/v1/chat/completions",
                                 pki().ca_file()),
                        "case:good");
  EXPECT_TRUE(refused.text.starts_with("Groq API request failed: ")) << refused.text;
  EXPECT_GT(refused.text.size(), std::string("Groq API request failed: ").size());

  // A server whose CA is not trusted: verification is on.
  TestPki stranger;
  AiServer server(pki(), player());
  // The client trusts the other PKI's CA, so the server's certificate fails verification.
  Answer untrusted = call(host_for(server.url(), stranger.ca_file()), "case:good");
  EXPECT_TRUE(untrusted.text.starts_with("Groq API request failed: ")) << untrusted.text;
  EXPECT_NE(untrusted.text.find("certificate"), std::string::npos) << untrusted.text;
  // Verification fails during the handshake, so the server records no request.
  EXPECT_TRUE(server.requests().empty());
}

// More calls wait on the server at once than the runtime has threads: only a
// client that holds no thread while it waits gets them all there.
TEST_F(EnhanceFieldsInProcess, WaitingCallsHoldNoThread) {
  Latch latch;
  // For example, 8 hardware threads give 24 calls that must all be waiting on the server at once.
  latch.expected = 3 * static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
  AiServer server(pki(), player(&latch), latch.expected + 4);
  auto host = host_for(server.url(), pki().ca_file());
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < latch.expected; ++i) {
    calls.push_back(start(host, {{"ocrText", "case:latch " + std::to_string(i)}, {"fieldNames", {"ORDER"}}}));
  }
  std::string all_there = R"({"fields":{"arrived":)" + std::to_string(latch.expected) + R"(},"ok":true})";
  // Each reply must report the full count, which is possible only if no call was left queued
  // behind the others.
  for (auto& f : calls) EXPECT_EQ(wait(f).text, all_there);
}

TEST_F(EnhanceFieldsInProcess, TwoCallsAtOnceAnswerIndependently) {
  AiServer server(pki(), player());
  auto host = host_for(server.url(), pki().ca_file());
  // Closes the gate, which an earlier test may have left open, before the slow call starts.
  set_slow_gate(false);
  auto slow = start(host, {{"ocrText", "case:slow"}, {"fieldNames", {"ORDER"}}});
  auto fast = start(host, {{"ocrText", "case:good"}, {"fieldNames", {"ORDER"}}});
  // The fast call, started second, must settle while the slow one is still held at the gate.
  ASSERT_EQ(fast.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  // The gate is opened before the answers are checked, so a failed check cannot leave the slow
  // call blocked.
  set_slow_gate(true);
  EXPECT_EQ(fast.get().text, R"({"fields":{"ORDER":"JQZ01024","TO":"MORVALE TRADERS (K) LTD"},"ok":true})");
  EXPECT_EQ(wait(slow).text, R"({"fields":{"ORDER":"slow"},"ok":true})");
}

TEST_F(EnhanceFieldsInProcess, ArgumentsAreReadBeforeAnythingElse) {
  AiServer server(pki(), player());
  auto host = host_for(server.url(), pki().ca_file());
  // Bad arguments are rejected with no request made. A missing ocrText is reported with the
  // command name and the key.
  auto f = start(host, {{"fieldNames", {"ORDER"}}});
  EXPECT_EQ(wait(f).text,
            "invalid args `ocrText` for command `enhance_fields`: command enhance_fields missing required key ocrText");
  auto g = start(host, {{"ocrText", "x"}, {"fieldNames", {"ORDER", 1}}});
  // A field list containing a number is refused under the fieldNames argument.
  EXPECT_TRUE(wait(g).text.starts_with("invalid args `fieldNames` for command `enhance_fields`: ")) << g.valid();
  EXPECT_TRUE(server.requests().empty());
}

// ---- through the headless driver ------------------------------------------------------

std::vector<std::string> driver_env(const AiServer& server, std::vector<std::string> extra) {
  // The test URL and CA variables point the driver at the local server, and no_proxy keeps it off
  // any proxy. Extra entries are added after these.
  std::vector<std::string> env = {"VELCOR_TEST_AI_URL=" + server.url(), "VELCOR_TEST_AI_CA=" + pki().ca_file(),
                                  "no_proxy=127.0.0.1"};
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

Json request(int id, const std::string& text, Json names = Json::array({"ORDER", "TO"})) {
  // One request line for the driver: an id, the command name, and its arguments.
  return {{"id", id}, {"cmd", "enhance_fields"}, {"args", {{"ocrText", text}, {"fieldNames", std::move(names)}}}};
}

// The settlement of `id`, reading lines until it comes.
Answer answer_of(test::Driver& driver, int id, std::map<int, Answer>& seen) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Settlements can arrive in any order, so every line read is kept in `seen` for later lookups
  // until the wanted id turns up or 30 seconds pass.
  while (!seen.count(id) && std::chrono::steady_clock::now() < deadline) {
    Json line = driver.next(std::chrono::seconds(30));
    if (line.is_null()) break;
    // Lines without an id carry no settlement and are skipped.
    if (!line.contains("id")) continue;
    bool ok = line.contains("resolved");
    // A line with "resolved" is a success; anything else is read from "rejected".
    seen[line["id"].get<int>()] = from_settlement(ok, (ok ? line["resolved"] : line["rejected"]).dump());
  }
  return seen.count(id) ? seen[id] : Answer{};
}

TEST(EnhanceFieldsDriver, EveryKindOfReply) {
  TempFolder cwd;
  AiServer server(pki(), player());
  test::Driver driver(driver_env(server, {"GROQ_API_KEY=" + kKey}), cwd.path());
  auto cases = reply_cases();
  // All requests are sent before any answer is read, so the calls are all running inside one
  // driver at the same time.
  for (std::size_t i = 0; i < cases.size(); ++i) driver.send(request(static_cast<int>(i), cases[i].text));
  std::map<int, Answer> seen;
  for (std::size_t i = 0; i < cases.size(); ++i) expect_answer(cases[i], answer_of(driver, static_cast<int>(i), seen));
  // finish must report exit code 0 once every call has settled.
  EXPECT_EQ(driver.finish(), 0);
}

TEST(EnhanceFieldsDriver, TwoCallsAtOnce) {
  TempFolder cwd;
  AiServer server(pki(), player());
  test::Driver driver(driver_env(server, {"GROQ_API_KEY=" + kKey}), cwd.path());
  set_slow_gate(false);
  driver.send(request(1, "case:slow"));
  driver.send(request(2, "case:good"));
  // The first settled line must belong to request 2 even though request 1 was sent first.
  Json first = driver.next(std::chrono::seconds(30));
  // Opened straight away, so the slow call is never left blocked if an assertion below fails.
  set_slow_gate(true);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["id"], 2);
  std::map<int, Answer> seen;
  EXPECT_EQ(answer_of(driver, 1, seen).text, R"({"fields":{"ORDER":"slow"},"ok":true})");
  EXPECT_EQ(first["resolved"].dump(), R"({"fields":{"ORDER":"JQZ01024","TO":"MORVALE TRADERS (K) LTD"},"ok":true})");
  EXPECT_EQ(driver.finish(), 0);
}

// The expected success for "case:good" when the key is found.
const Case kGood{"good", "case:good", true, R"({"fields":{"ORDER":"JQZ01024","TO":"MORVALE TRADERS (K) LTD"},"ok":true})"};
// The expected rejection when no key is available, whatever the document text says.
const Case kMissing{"no key", "case:good", false, kNoKey};

TEST(EnhanceFieldsDriver, KeyFromADotenvInAParentFolder) {
  TempFolder root;
  root.write("a/b/keep", "");
  AiServer server(pki(), player());
  test::Driver driver(driver_env(server, {"GROQ_API_KEY"}), root / "a/b");
  std::map<int, Answer> seen;

  root.write("a/.env", "OTHER=1\n");
  driver.send(request(1, "case:good"));
  expect_answer(kMissing, answer_of(driver, 1, seen));
  // The file had no key, so nothing was sent.
  EXPECT_TRUE(server.requests().empty());

  // Added to the file: found at the next call.
  root.write("a/.env", "# the service key\nexport GROQ_API_KEY=\"" + kKey + "\"\n");
  // The .env file is read again on this call, so the key added since the first call is found now.
  driver.send(request(2, "case:good"));
  expect_answer(kGood, answer_of(driver, 2, seen));

  // Loaded once, the variable is set: later edits of the file do not replace it.
  root.write("a/.env", "GROQ_API_KEY=gsk_edited\n");
  // The key loaded on the previous call is still set, so the edited file is not read in its place.
  driver.send(request(3, "case:good"));
  expect_answer(kGood, answer_of(driver, 3, seen));
  // Only calls 2 and 3 reached the server.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(driver.finish(), 0);
}

TEST(EnhanceFieldsDriver, ASetKeyIsNotReplacedByTheFile) {
  TempFolder root;
  root.write(".env", "GROQ_API_KEY=gsk_from_file\n");
  AiServer server(pki(), player());
  // A key already set in the driver's environment wins over the different key in the .env file.
  test::Driver driver(driver_env(server, {"GROQ_API_KEY=" + kKey}), root.path());
  std::map<int, Answer> seen;
  driver.send(request(1, "case:good"));
  expect_answer(kGood, answer_of(driver, 1, seen));
  EXPECT_EQ(driver.finish(), 0);
}

TEST(EnhanceFieldsDriver, AMalformedLineBeforeTheKeyLeavesItUnset) {
  TempFolder root;
  // Reading stops at the malformed second line, so the key on the third line is never loaded.
  root.write(".env", "A=1\nthis line is no entry\nGROQ_API_KEY=" + kKey + "\n");
  AiServer server(pki(), player());
  test::Driver driver(driver_env(server, {"GROQ_API_KEY"}), root.path());
  std::map<int, Answer> seen;
  driver.send(request(1, "case:good"));
  expect_answer(kMissing, answer_of(driver, 1, seen));
  EXPECT_EQ(driver.finish(), 0);
  // With no key available, no request was made.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velcor

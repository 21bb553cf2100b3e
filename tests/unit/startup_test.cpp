// Start-up: the builder's configuration, the context thread and the ways
// start-up ends the process (driven through the Framework seam, in a child).

#include "lib/startup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace velcor {
namespace {

// Runs each death test in a freshly started copy of the test binary instead of a plain fork,
// because run_application starts a thread, and gtest's fork-based style is unreliable once threads
// exist.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A Framework whose application returns 0 at once and whose assets come from
// embedded_asset_record; each test replaces only the seam it checks (create_thread,
// context_builder or build).
Framework fake_framework() {
  Framework f;
  f.asset_record = embedded_asset_record;
  f.build = [](AppBuilder, ApplicationContext) -> std::expected<RunApplication, std::string> {
    return RunApplication([] { return 0; });
  };
  return f;
}

TEST_F(StartupTest, BuilderHasTheSixPluginsInOrderTheHookAndTheDispatcher) {
  AppBuilder builder = configured_builder();
  std::vector<std::string> names;
  for (const PluginRegistration& p : builder.plugins) {
    names.push_back(p.name);
    // Checks both ways that only "opener" has open_links set.
    EXPECT_EQ(p.open_links, p.name == "opener") << p.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"dialog", "fs", "shell", "notification", "os", "opener"}));

  ASSERT_TRUE(builder.setup);
  EXPECT_TRUE(builder.setup(AppHandle{std::make_shared<AppHost>()}).has_value());

  // The handler is the program's dispatcher: it knows levenshtein_similarity and answers the rest itself.
  for (auto [name, expected_ok, expected_text] :
       {std::tuple{"levenshtein_similarity", true, "1.0"}, {"Levenshtein_similarity", false, "\"Command Levenshtein_similarity not found\""}}) {
    // The two names differ only in the case of the first letter, so command lookup must be
    // case-sensitive; identical inputs "x" and "x" give the similarity 1.0, and a miss answers
    // false with the message as a quoted JSON string.
    bool ok = false;
    std::string text;
    Invocation call;
    call.command = name;
    call.payload = Json{{"a", "x"}, {"b", "x"}};
    call.responder = Responder([&](bool o, std::string t) {
      ok = o;
      text = std::move(t);
    });
    builder.invoke_handler(std::move(call));
    EXPECT_EQ(ok, expected_ok) << name;
    EXPECT_EQ(text, expected_text) << name;
  }
}

TEST_F(StartupTest, SetupHookKeepsNoHoldOnTheApplication) {
  auto host = std::make_shared<AppHost>();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(setup_hook(AppHandle{host}).has_value());
  // After three calls the count is back to 1, so the hook stores no copy of the shared host
  // pointer.
  EXPECT_EQ(host.use_count(), 1);
}

TEST_F(StartupTest, DefaultBuilderHandlesNoCommand) {
  std::string text;
  Invocation call;
  call.command = "read_file";
  call.responder = Responder([&](bool, std::string t) { text = std::move(t); });
  // invoke_handler returns false when no handler takes the command, but the responder is still
  // called with the not-found text.
  EXPECT_FALSE(default_builder().invoke_handler(std::move(call)));
  EXPECT_EQ(text, "\"Command read_file not found\"");
}

TEST_F(StartupTest, ContextIsBuiltOnANamedThreadWithAn8MiBStackFromTheGivenRecord) {
  // These are statics so that the captureless create_thread lambda can record what it saw, and so
  // that the recorded values outlive the context thread.
  static std::size_t requested_stack = 0;
  static std::string thread_name;
  static bool on_other_thread = false;
  static std::size_t rows_seen = 0;
  const pthread_t main_thread = pthread_self();

  Framework f = fake_framework();
  // Reads the stack size from the attributes the code under test prepared, then creates the thread
  // unchanged.
  f.create_thread = [](pthread_t* t, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    pthread_attr_getstacksize(attr, &requested_stack);
    return pthread_create(t, attr, body, arg);
  };
  f.context_builder = [main_thread](EmbeddedAssetRecord record) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name = name;
    on_other_thread = !pthread_equal(pthread_self(), main_thread);
    rows_seen = record.assets.rows.size();
    return generate_app_context_shim(record);
  };
  auto context = build_context_on_thread(f, embedded_asset_record());
  ASSERT_TRUE(context.has_value());
  ASSERT_TRUE(context->has_value());
  // 8'388'608 is 8 × 1024 × 1024 bytes, which is 8 MiB.
  EXPECT_EQ(requested_stack, 8'388'608u);
  EXPECT_EQ(thread_name, kContextThreadName);
  // Linux thread names are limited to 16 bytes including the terminator, so the name can have at
  // most 15 characters.
  EXPECT_LE(thread_name.size(), 15u);
  EXPECT_TRUE(on_other_thread);
  EXPECT_EQ(rows_seen, embedded_asset_record().assets.rows.size());
  EXPECT_EQ((*context)->settings.windows.at(0).title, "VelcorPDF \u2014 OCR Extract & Rename");
  EXPECT_TRUE((*context)->assets.lookup_asset("/index.html").has_value());
}

// Two outcomes. If the thread ran but the builder threw, the outer result holds an empty inner
// value. If the thread was refused, the outer result is an error and the builder never ran.
TEST_F(StartupTest, ContextThreadOutcomes) {
  static bool builder_ran = false;
  Framework f = fake_framework();
  f.context_builder = [](EmbeddedAssetRecord) -> ApplicationContext {
    builder_ran = true;
    throw std::runtime_error("bad version text");
  };
  auto failed = build_context_on_thread(f, {});
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(builder_ran);
  EXPECT_FALSE(failed->has_value()) << "a builder that throws gives the mark, not a context";

  builder_ran = false;
  f.create_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  auto refused = build_context_on_thread(f, {});
  ASSERT_FALSE(refused.has_value());
  // This is the strerror text for EAGAIN.
  EXPECT_NE(refused.error().find("Resource temporarily unavailable"), std::string::npos) << refused.error();
  EXPECT_FALSE(builder_ran);
}

// If the builder were ever reached, the child would exit with 3; the expected 101 shows that a
// refused thread stops start-up first.
TEST_F(StartupTest, ThreadRefusedEndsWith101) {
  Framework f = fake_framework();
  f.create_thread = [](pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; };
  f.context_builder = [](EmbeddedAssetRecord) -> ApplicationContext { std::_Exit(3); };
  EXPECT_EXIT(run_application(f), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: Resource temporarily unavailable");
}

// The expected output is the exception's what() text followed by a fixed line. A build that exits
// with 3 would mean start-up went on after the builder failed.
TEST_F(StartupTest, FailingBuilderEndsWith101BeforeTheApplicationIsBuilt) {
  Framework f = fake_framework();
  f.context_builder = [](EmbeddedAssetRecord) -> ApplicationContext { throw std::runtime_error("bad version text"); };
  f.build = [](AppBuilder, ApplicationContext) -> std::expected<RunApplication, std::string> { std::_Exit(3); };
  EXPECT_EXIT(run_application(f), ::testing::ExitedWithCode(101),
              "^bad version text\nthe generated application context failed during its creation\n$");
}

// The error text from build is passed through after a fixed prefix.
TEST_F(StartupTest, FailedApplicationBuildEndsWith101WithTheProgramsText) {
  Framework f = fake_framework();
  f.build = [](AppBuilder, ApplicationContext) -> std::expected<RunApplication, std::string> {
    return std::unexpected(std::string("cannot open the display"));
  };
  EXPECT_EXIT(run_application(f), ::testing::ExitedWithCode(101),
              "^failed to start the VelcorPDF application: cannot open the display\n$");
}

// The child exits with 4 unless build receives the six configured plugins and the real record's
// context. After that, the return value of the running application becomes the process exit code.
TEST_F(StartupTest, RunningApplicationEndsTheProcessWithItsCode) {
  Framework f = fake_framework();
  f.build = [](AppBuilder builder, ApplicationContext context) -> std::expected<RunApplication, std::string> {
    // The configured builder and the context of the real record arrive here.
    if (builder.plugins.size() != 6 || context.settings.product_name != "VelcorPDF") std::_Exit(4);
    return RunApplication([] {
      std::fputs("window closed\n", stderr);
      return 0;
    });
  };
  EXPECT_EXIT(run_application(f), ::testing::ExitedWithCode(0), "^window closed\n$");
}

// A soft limit of open files below the hard one is raised before the window
// exists: its loopback port, reads and web processes all count against it.
TEST_F(StartupTest, OpenFileSoftLimitIsRaisedToTheHardOneBeforeTheApplicationIsBuilt) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // With a hard limit below 512, lowering the soft limit to 256 leaves too little room to see it
  // raised.
  if (limit.rlim_max < 512) GTEST_SKIP() << "a hard limit of " << limit.rlim_max << " leaves nothing to raise";
  Framework f = fake_framework();
  // This runs where the window would be built. It exits with 5 if the soft limit has not yet been
  // raised to the hard one.
  f.build = [hard = limit.rlim_max](AppBuilder, ApplicationContext) -> std::expected<RunApplication, std::string> {
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != hard) std::_Exit(5);
    return RunApplication([] { return 0; });
  };
  // The soft limit is lowered inside the death-test child, so the test process keeps its own
  // limits. The child exits with 6 if the lowering itself fails.
  const auto run_lowered = [&] {
    rlimit lowered = limit;
    lowered.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::_Exit(6);
    run_application(f);
  };
  EXPECT_EXIT(run_lowered(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velcor

// What a window test may set up in the program it drives.

#include "platform/gtk/layer_parts.hpp"
#include "platform/core/files.hpp"
#include "platform/core/settle.hpp"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace velcor::gtk {

namespace {

// A window test stands for a stuck disk: a read of a path that ends in
// VELCOR_TEST_HOLD_READ waits, file open, in its blocking job until the file
// VELCOR_TEST_HOLD_RELEASE exists. Set once, before the window opens.
std::string held_read_suffix;
std::string held_read_release;

void hold_read(const std::string& path) {
  if (!path.ends_with(held_read_suffix)) return;
  while (!platform::exists(held_read_release)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void arm_held_reads() {
  const char* suffix = std::getenv("VELCOR_TEST_HOLD_READ");
  const char* release = std::getenv("VELCOR_TEST_HOLD_RELEASE");
  if (suffix == nullptr || *suffix == '\0' || release == nullptr || *release == '\0') return;
  held_read_suffix = suffix;
  held_read_release = release;
  platform::set_read_pause_for_testing(hold_read);
}

// A window test of a writer that holds its file open past the limit cannot
// wait five minutes: VELCOR_TEST_STILL_WRITTEN_MS sets a shorter one.
void arm_still_written_span() {
  const char* span = std::getenv("VELCOR_TEST_STILL_WRITTEN_MS");
  if (span == nullptr || *span == '\0') return;
  char* end = nullptr;
  const long ms = std::strtol(span, &end, 10);
  if (*end == '\0' && ms > 0) platform::set_still_written_after_for_testing(platform::Millis(ms));
}

}  // namespace

void arm_test_seams() {
  arm_held_reads();
  arm_still_written_span();
}

}  // namespace velcor::gtk

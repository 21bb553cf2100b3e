#pragma once
// Page numbers for tests of what goes with a page: the core takes every page
// up to one that is gone as gone, so each test takes numbers not used before.

#include <atomic>
#include <cstdint>

namespace velcor::test {

inline std::uint64_t fresh_page() {
  static std::atomic<std::uint64_t> last{1000};
  return ++last;
}

}  // namespace velcor::test

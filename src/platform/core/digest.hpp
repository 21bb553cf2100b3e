#pragma once
// Content digests: what tells two reads of a file apart when its attributes cannot.

#include <array>
#include <cstdint>
#include <span>

namespace velcor::platform {

using Sha256 = std::array<std::uint8_t, 32>;

// Throws std::runtime_error only when the library itself fails.
[[nodiscard]] Sha256 sha256(std::span<const std::uint8_t> bytes);

// The same digest over bytes that come in pieces, so that a file need not be held whole.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Sha256 finish();

 private:
  void* context_;
};

}  // namespace velcor::platform

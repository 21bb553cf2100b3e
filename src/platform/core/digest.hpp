#pragma once
// Content digests: what tells two reads of a file apart when its attributes cannot.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace velcor::platform {

using Sha256 = std::array<std::uint8_t, 32>;

// Throws std::runtime_error only when the library itself fails.
[[nodiscard]] Sha256 sha256(std::span<const std::uint8_t> bytes);

// The same digest of bytes given piece by piece, none of them kept.
class Sha256Stream {
 public:
  Sha256Stream();
  void add(std::span<const std::uint8_t> bytes);
  // Once, after the last piece.
  [[nodiscard]] Sha256 finish();

 private:
  struct Free {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, Free> context_;
};

}  // namespace velcor::platform

#pragma once
// Content digests: what tells two reads of a file apart when its attributes cannot.

#include <array>
#include <cstdint>
#include <span>

namespace velcor::platform {

using Sha256 = std::array<std::uint8_t, 32>;

// Throws std::runtime_error only when the library itself fails.
[[nodiscard]] Sha256 sha256(std::span<const std::uint8_t> bytes);

}  // namespace velcor::platform

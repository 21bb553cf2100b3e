#include "commands/similarity.hpp"

#include "commands/commands.hpp"
#include "lib/text.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velcor::commands {
namespace {

// Length of the UTF-8 sequence that starts with `lead`; a stray byte counts as one.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One character of the lower-cased text, kept or turned into a blank.
char alnum_or_space(char c) {
  if (!is_ascii_alnum(c)) return ' ';
  return ascii_lower(c);
}

}  // namespace

std::string normalize_text(std::string_view text) {
  // Lower-case and map each character in one pass; a multi-byte character stands
  // for one blank unless its lower case is ASCII.
  std::string mapped;
  mapped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t n = std::min(sequence_length(lead), text.size() - i);
    std::string_view ch = text.substr(i, n);
    i += n;
    if (n == 1) {
      mapped += alnum_or_space(ch[0]);
    } else if (ch == "\xC4\xB0") {  // U+0130 -> "i" U+0307
      mapped += "i ";
    } else if (ch == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN -> "k"
      mapped += 'k';
    } else {
      mapped += ' ';
    }
  }
  std::string out;
  out.reserve(mapped.size());
  for (std::size_t i = 0; i < mapped.size();) {
    if (mapped[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t j = mapped.find(' ', i);
    if (j == std::string::npos) j = mapped.size();
    if (!out.empty()) out += ' ';
    out.append(mapped, i, j - i);
    i = j;
  }
  return out;
}

double similarity_score(std::string_view a, std::string_view b) {
  std::string na = normalize_text(a);
  std::string nb = normalize_text(b);
  if (na.empty() && nb.empty()) return 1.0;
  const std::size_t n = na.size();
  const std::size_t m = nb.size();
  // Two rows of the distance matrix are enough; the result is the same.
  std::vector<std::uint64_t> previous(m + 1), current(m + 1);
  for (std::size_t j = 0; j <= m; ++j) previous[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    current[0] = i;
    const char ca = na[i - 1];
    std::uint64_t left = i;
    for (std::size_t j = 1; j <= m; ++j) {
      std::uint64_t diagonal = previous[j - 1] + (ca == nb[j - 1] ? 0 : 1);
      std::uint64_t up = previous[j] + 1;
      std::uint64_t best = diagonal < up ? diagonal : up;
      left = left + 1 < best ? left + 1 : best;
      current[j] = left;
    }
    std::swap(previous, current);
  }
  double d = static_cast<double>(previous[m]);
  return 1.0 - d / static_cast<double>(std::max(n, m));
}

double levenshtein_similarity(const std::string& a, const std::string& b) { return similarity_score(a, b); }

}  // namespace velcor::commands

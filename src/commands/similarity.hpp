#pragma once
// Text similarity on a normal form that ignores case, punctuation and spacing.

#include <string>
#include <string_view>

namespace velcor::commands {

// Words of lower-case ASCII letters and digits joined by one blank; every other
// character (accented letters included) breaks words. The two characters whose
// lower case is ASCII, U+0130 and U+212A, lower-case first ("i" + U+0307, "k").
[[nodiscard]] std::string normalize_text(std::string_view text);

// 1 - edit distance / longer length, on the normal forms; 1.0 when both are empty.
[[nodiscard]] double similarity_score(std::string_view a, std::string_view b);

}  // namespace velcor::commands

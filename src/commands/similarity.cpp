#include "commands/commands.hpp"

namespace velcor::commands {

// Placeholder until the similarity command lands: equal texts score 1.
double levenshtein_similarity(const std::string& a, const std::string& b) { return a == b ? 1.0 : 0.0; }

}  // namespace velcor::commands

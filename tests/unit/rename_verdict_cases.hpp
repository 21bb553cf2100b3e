#pragma once
// One table of what a rename under a read token decides, run against the
// verdict itself and against both roads: a local file and one on the test sshd.

#include "platform/core/read_identity.hpp"

#include <optional>
#include <string>
#include <vector>

namespace velcor::test {

enum class TokenRead { settled, plain };
enum class AfterRead { nothing, touched, same_bytes_other_file, rewritten_same_size, grown };

struct RenameVerdictCase {
  const char* what;
  TokenRead read;
  bool whole;        // the bytes look like a whole PDF
  AfterRead change;  // between the read and the rename
  bool writer;       // a writer holds the file open at the rename: told by a lease locally, never over SFTP
  platform::RenameVerdict verdict;
};

inline const std::vector<RenameVerdictCase>& rename_verdict_cases() {
  using platform::RenameVerdict;
  static const std::vector<RenameVerdictCase> cases = {
      {"settled, unchanged", TokenRead::settled, true, AfterRead::nothing, false, RenameVerdict::rename},
      {"settled, touched", TokenRead::settled, true, AfterRead::touched, false, RenameVerdict::rename},
      {"settled, a writer opened it since", TokenRead::settled, true, AfterRead::nothing, true, RenameVerdict::rename},
      {"settled, replaced by a file with the same bytes", TokenRead::settled, true, AfterRead::same_bytes_other_file,
       false, RenameVerdict::rename},
      {"settled, rewritten in place with as many bytes", TokenRead::settled, true, AfterRead::rewritten_same_size,
       false, RenameVerdict::changed},
      {"settled, grown", TokenRead::settled, true, AfterRead::grown, false, RenameVerdict::changed},
      {"plain, whole, unchanged", TokenRead::plain, true, AfterRead::nothing, false, RenameVerdict::rename},
      {"plain, whole, touched", TokenRead::plain, true, AfterRead::touched, false, RenameVerdict::rename},
      {"plain, whole, a writer holds it", TokenRead::plain, true, AfterRead::nothing, true,
       RenameVerdict::may_still_be_written},
      {"plain, whole, touched while a writer holds it", TokenRead::plain, true, AfterRead::touched, true,
       RenameVerdict::may_still_be_written},
      {"plain, not whole, unchanged", TokenRead::plain, false, AfterRead::nothing, false,
       RenameVerdict::may_still_be_written},
      {"plain, not whole, touched", TokenRead::plain, false, AfterRead::touched, false,
       RenameVerdict::may_still_be_written},
      {"plain, not whole, grown", TokenRead::plain, false, AfterRead::grown, false, RenameVerdict::changed},
      {"plain, whole, rewritten in place with as many bytes", TokenRead::plain, true, AfterRead::rewritten_same_size,
       false, RenameVerdict::changed},
  };
  return cases;
}

// What a road knows of the case: over SFTP the attributes never vouch and no lease tells of a writer.
inline platform::RenameFacts facts_of(const RenameVerdictCase& c, bool remote) {
  platform::RenameFacts f;
  f.settled = c.read == TokenRead::settled;
  f.size_differs = c.change == AfterRead::grown;
  f.state_vouches = !remote && c.change == AfterRead::nothing;
  if (platform::rename_needs_content(f)) {
    f.same_content = c.change == AfterRead::nothing || c.change == AfterRead::touched ||
                     c.change == AfterRead::same_bytes_other_file;
  }
  f.whole = c.whole;
  if (!remote) f.writer = c.writer;
  return f;
}

// The cases a road can make: no writer is ever told over SFTP.
inline bool road_can_make(const RenameVerdictCase& c, bool remote) { return !(remote && c.writer); }

}  // namespace velcor::test

/*
 * Tests the path rules used when a file is renamed in place, for Windows and POSIX path text:
 * taking a file's parent, joining a new name onto it, and judging whether two paths name the same
 * file component by component. The Windows table chains all three calls in that order, so one row
 * checks parent, join and comparison together. The remaining tests cover the text of OS errors,
 * the PDF extension check, and how byte arrays become JSON array text.
 */
#include "commands/watch.hpp"
#include "lib/json.hpp"
#include "platform/core/os_error.hpp"
#include "platform/core/paths.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace velcor::platform {
namespace {

// For C:/Docs/a.pdf and a.pdf the parent is C:/Docs, the join adds a backslash to give
// C:/Docs\a.pdf, and the comparison still calls it the same path because either slash separates
// components.
TEST(WindowsPathRules, ParentJoinAndWhetherTheFileMoves) {
  struct Case {
    const char* source;
    const char* name;
    const char* dest;  // nullptr: no parent, "Invalid path"
    bool stays;        // source and destination are the same path
  };
  // A drive-relative source such as C:a.pdf keeps its drive with no separator; a name with its own
  // drive replaces the parent, while a rooted name like \x.pdf keeps only the parent's drive.
  const Case cases[] = {
      {R"(C:\Docs\a.pdf)", "b.pdf", R"(C:\Docs\b.pdf)", false},
      {R"(C:\Docs\a.pdf)", "a.pdf", R"(C:\Docs\a.pdf)", true},
      {R"(C:\Docs\a.pdf)", "A.pdf", R"(C:\Docs\A.pdf)", false},
      {R"(C:/Docs/a.pdf)", "b.pdf", R"(C:/Docs\b.pdf)", false},
      {R"(C:/Docs/a.pdf)", "a.pdf", R"(C:/Docs\a.pdf)", true},
      {R"(C:\Docs\\a.pdf)", "b.pdf", R"(C:\Docs\b.pdf)", false},
      {R"(C:\a.pdf)", "b.pdf", R"(C:\b.pdf)", false},
      {R"(C:a.pdf)", "b.pdf", R"(C:b.pdf)", false},
      {R"(C:.\a.pdf)", "a.pdf", R"(C:.\a.pdf)", true},
      {R"(a.pdf)", "b.pdf", R"(b.pdf)", false},
      {R"(a.pdf)", "a.pdf", R"(a.pdf)", true},
      {R"(\\srv\share\a.pdf)", "b.pdf", R"(\\srv\share\b.pdf)", false},
      {R"(C:\Docs\a.pdf)", R"(D:\x.pdf)", R"(D:\x.pdf)", false},
      {R"(C:\Docs\a.pdf)", R"(D:x.pdf)", R"(D:x.pdf)", false},
      {R"(C:\Docs\a.pdf)", R"(\x.pdf)", R"(C:\x.pdf)", false},
      {R"(C:\Docs\a.pdf)", R"(sub\x.pdf)", R"(C:\Docs\sub\x.pdf)", false},
      {R"(C:\Docs\a.pdf)", R"(.\a.pdf)", R"(C:\Docs\.\a.pdf)", true},
      {R"(C:\)", "b.pdf", nullptr, false},
      {R"(\)", "b.pdf", nullptr, false},
      {R"(C:)", "b.pdf", nullptr, false},
      {"", "b.pdf", nullptr, false},
      {R"(\\srv\share)", "b.pdf", nullptr, false},
      {R"(\\srv\share\)", "b.pdf", nullptr, false},
  };
  for (const Case& c : cases) {
    auto parent = windows_parent(c.source);
    // Rows without a destination only check that no parent was found, so nothing is joined or
    // compared.
    if (c.dest == nullptr) {
      EXPECT_FALSE(parent.has_value()) << c.source;
      continue;
    }
    ASSERT_TRUE(parent.has_value()) << c.source;
    const std::string dest = windows_join(*parent, c.name);
    EXPECT_EQ(dest, c.dest) << c.source << " + " << c.name;
    EXPECT_EQ(windows_same_path(c.source, dest), c.stays) << c.source << " vs " << dest;
  }
}

// Letter case counts except in the drive letter, so Share and share differ; doubled, trailing and
// inner `.` components drop out, but a leading `.` stays and `..` is kept as a component, not
// resolved.
TEST(WindowsPathRules, ComponentComparison) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {R"(C:\Docs\a.pdf)", R"(C:\Docs\a.pdf)", true},
      {R"(C:/Docs/a.pdf)", R"(C:\Docs\a.pdf)", true},
      {R"(C:\Docs\\a.pdf\)", R"(C:\Docs\a.pdf)", true},
      {R"(C:\Docs\.\a.pdf)", R"(C:\Docs\a.pdf)", true},
      {R"(c:\Docs\a.pdf)", R"(C:\Docs\a.pdf)", true},
      {R"(C:\Docs\A.pdf)", R"(C:\Docs\a.pdf)", false},
      {R"(C:\Docs\..\Docs\a.pdf)", R"(C:\Docs\a.pdf)", false},
      {R"(C:Docs\a.pdf)", R"(C:\Docs\a.pdf)", false},
      {R"(D:\Docs\a.pdf)", R"(C:\Docs\a.pdf)", false},
      {R"(.\a.pdf)", R"(a.pdf)", false},
      {R"(C:.\a.pdf)", R"(C:a.pdf)", false},
      {R"(\\srv\share)", R"(\\srv\share\)", true},
      {R"(\\srv/share\a.pdf)", R"(//srv\share/a.pdf)", true},
      {R"(\\srv\Share\a.pdf)", R"(\\srv\share\a.pdf)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(windows_same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// posix_parent drops trailing and doubled slashes before taking off the last component; a bare
// name has parent "" and the root or empty path has none.
TEST(PosixPathRules, ParentJoinAndComparison) {
  EXPECT_EQ(posix_parent("/docs/a.pdf"), "/docs");
  EXPECT_EQ(posix_parent("/docs//a.pdf/"), "/docs");
  EXPECT_EQ(posix_parent("/a.pdf"), "/");
  EXPECT_EQ(posix_parent("a.pdf"), "");
  EXPECT_EQ(posix_parent("./a.pdf"), ".");
  for (const char* none : {"", "/", "//"}) EXPECT_EQ(posix_parent(none), std::nullopt) << none;

  EXPECT_EQ(posix_join("/docs", "b.pdf"), "/docs/b.pdf");
  EXPECT_EQ(posix_join("/", "b.pdf"), "/b.pdf");
  EXPECT_EQ(posix_join("", "b.pdf"), "b.pdf");
  // An absolute name replaces the parent entirely.
  EXPECT_EQ(posix_join("/docs", "/tmp/b.pdf"), "/tmp/b.pdf");

  EXPECT_TRUE(posix_same_path("/docs//./a.pdf/", "/docs/a.pdf"));
  EXPECT_FALSE(posix_same_path("/docs/A.pdf", "/docs/a.pdf"));
  // The `..` is not resolved, so these differ even though they name the same file on disk.
  EXPECT_FALSE(posix_same_path("/docs/../docs/a.pdf", "/docs/a.pdf"));
  EXPECT_FALSE(posix_same_path("docs/a.pdf", "/docs/a.pdf"));
}

// The message text comes first, then the errno value in parentheses.
TEST(OsErrorText, MessageThenCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EEXIST), "File exists (os error 17)");
}

TEST(PdfExtension, AnyLetterCaseExactlyThreeLetters) {
  for (const char* yes : {"/w/a.pdf", "/w/B.PDF", "/w/c.Pdf", "/w/..pdf", "/w/x.tmp.pdf", "a.pdf"}) {
    EXPECT_TRUE(commands::has_pdf_extension(yes)) << yes;
  }
  for (const char* no : {"/w/.pdf", "/w/a.pdf.tmp", "/w/a.pdfx", "/w/a.pd", "/w/pdf", "/w/a.", "/w/..", ""}) {
    EXPECT_FALSE(commands::has_pdf_extension(no)) << no;
  }
}

// The 256-value row is checked against the JSON library's own dump of the same numbers.
TEST(ByteArrayJson, EveryByteValueAndTheEdges) {
  EXPECT_EQ(byte_array_json({}), "[]");
  const std::vector<std::uint8_t> one_zero{0};
  EXPECT_EQ(byte_array_json(one_zero), "[0]");
  std::vector<std::uint8_t> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  Json expected = Json::array();
  for (int b = 0; b < 256; ++b) expected.push_back(b);
  EXPECT_EQ(byte_array_json(all), expected.dump());
  // The bridge writes a binary answer the same way.
  EXPECT_EQ(to_compact_json(Json::binary({37, 80, 68, 70})), "[37,80,68,70]");
}

}  // namespace
}  // namespace velcor::platform

/*
 * Checks the status-text and text-encoding helpers with tables of inputs and expected results,
 * comparing each row in one loop. A failing row is named by streaming its input after the
 * comparison. Status codes give the number and its phrase, or the number and a fixed unknown
 * marker. Encoding labels resolve to a canonical name or to nothing. A content type's charset
 * picks the encoding, with UTF-8 as the fallback. Decoding turns bytes into UTF-8 text, honouring
 * byte order marks and replacing bad input with U+FFFD.
 */
#include "platform/core/http_status.hpp"
#include "platform/core/text_encoding.hpp"

#include <gtest/gtest.h>

namespace velcor::platform {
namespace {

// Codes with no registered phrase (418, 499, 599, 999) still put their number ahead of the unknown
// marker, so every answer starts with the code itself.
TEST(HttpStatus, NumberAndRegisteredPhrase) {
  struct Case {
    long code;
    const char* text;
  };
  const Case cases[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {204, "204 No Content"},
      {301, "301 Moved Permanently"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {413, "413 Content Too Large"},
      {418, "418 <unknown status code>"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {499, "499 <unknown status code>"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.code), c.text);
}

// Surrounding spaces and tabs are stripped and letter case is ignored, but the inner spelling must
// match a known label. "utf 8" and "latin-1" give nothing, while "latin1", "ISO-8859-1" and
// "us-ascii" all land on windows-1252.
TEST(TextEncoding, LabelsAreTrimmedAndCaseFolded) {
  struct Case {
    const char* label;
    // nullopt means the label names no encoding at all, which is a different answer from a
    // fallback encoding.
    std::optional<std::string_view> encoding;
  };
  const Case cases[] = {
      {"utf-8", "UTF-8"},           {" UTF8\t", "UTF-8"},         {"latin1", "windows-1252"},
      {"ISO-8859-1", "windows-1252"}, {"us-ascii", "windows-1252"}, {"iso-8859-9", "windows-1254"},
      {"utf-16", "UTF-16LE"},       {"UTF-16BE", "UTF-16BE"},     {"sjis", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"}, {"iso-2022-kr", "replacement"}, {"x-user-defined", "x-user-defined"},
      {"koi8-ru", "KOI8-U"},        {"utf-7", std::nullopt},      {"", std::nullopt},
      {"utf 8", std::nullopt},      {"latin-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << c.label;
}

TEST(TextEncoding, CharsetOfTheContentType) {
  struct Case {
    // nullopt stands for a response with no Content-Type at all; it falls back to UTF-8 like an
    // unusable charset.
    std::optional<std::string_view> content_type;
    std::string_view encoding;
  };
  // A charset counts only in a well-formed media type whose value is known. An unknown or empty
  // value, trailing words, an unclosed quote, or a control or non-ASCII byte after the value all
  // give UTF-8. Parameter names ignore case and order, a tab may separate parameters, and the
  // value goes through the label table, so latin1 becomes windows-1252.
  const Case cases[] = {
      {std::nullopt, "UTF-8"},
      {"application/json", "UTF-8"},
      {"text/plain; charset=ISO-8859-2", "ISO-8859-2"},
      {"text/plain;charset=\"windows-1251\"", "windows-1251"},
      {"text/html; Charset=Shift_JIS; format=flowed", "Shift_JIS"},
      {"text/plain; format=flowed; charset=koi8-r", "KOI8-R"},
      {"text/plain; charset=unknown-thing", "UTF-8"},
      {"text/plain; charset=", "UTF-8"},
      {"not a media type; charset=latin1", "UTF-8"},
      {"text/plain; charset=latin1 extra", "UTF-8"},
      {"text/plain; charset=\"latin1", "UTF-8"},
      {"text/plain;\tcharset=latin1", "windows-1252"},
      {"text/plain; charset=latin1\x01", "UTF-8"},
      {"text/plain; charset=latin1 \xc3\xa9", "UTF-8"},
  };
  for (const Case& c : cases) {
    // value_or gives the header-less row a readable name in the failure message.
    EXPECT_EQ(encoding_for_content_type(c.content_type), c.encoding) << c.content_type.value_or("(none)");
  }
}

TEST(TextEncoding, DecodingWithByteOrderMarksAndReplacement) {
  struct Case {
    std::string bytes;
    std::string_view encoding;
    std::string text;
  };
  // U+FFFD as UTF-8 text, concatenated to build the expected output wherever input is replaced.
  const std::string fffd = "\uFFFD";
  // A leading byte order mark picks the decoder over the named encoding and is dropped from the
  // text. The replacement encoding turns any non-empty input into one U+FFFD and empty input into
  // nothing. An odd trailing byte in UTF-16 becomes one U+FFFD.
  const Case cases[] = {
      {"plain", "UTF-8", "plain"},
      {"caf\xc3\xa9", "UTF-8", "caf\u00e9"},
      {"\xef\xbb\xbf" "bom", "UTF-8", "bom"},
      {"a\xffz", "UTF-8", "a" + fffd + "z"},
      {"\xe2\x82z", "UTF-8", fffd + "z"},               // one replacement for the broken sequence
      {"\xf0\x80\x80", "UTF-8", fffd + fffd + fffd},    // each byte after a bad start on its own
      {"\xed\xa0\x80", "UTF-8", fffd + fffd + fffd},    // no surrogates
      {"\xc3", "UTF-8", fffd},
      {"caf\xe9 \x80", "windows-1252", "caf\u00e9 \u20ac"},
      {"\x81\x8d", "windows-1252", "\u0081\u008d"},
      {"\xe9", "ISO-8859-2", "\u00e9"},
      {"\xc1\xc2", "KOI8-R", "\u0430\u0431"},
      {"\xe9\xf9", "windows-1251", "\u0439\u0449"},
      {"\x82\xa0", "Shift_JIS", "\u3042"},
      {"\xb0\xa1", "EUC-KR", "\uac00"},
      {"\xff", "Shift_JIS", fffd},
      {std::string("a\0b\0", 4), "UTF-16LE", "ab"},
      {std::string("\0a\xd8\x3d\xde\x00", 6), "UTF-16BE", "a\U0001F600"},
      {std::string("\xd8\x3d\0a", 4), "UTF-16BE", fffd + "a"},
      {std::string("a\0b", 3), "UTF-16LE", "a" + fffd},
      {std::string("\xff\xfe" "a\0", 4), "windows-1252", "a"},          // the mark overrides the charset
      {std::string("\xfe\xff\0a", 4), "UTF-8", "a"},
      {"\xef\xbb\xbf\xe9", "windows-1252", fffd},
      {"anything", "replacement", fffd},
      {"", "replacement", ""},
      {"a\x80\xff", "x-user-defined", "a\uF780\uF7FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_text(c.bytes, c.encoding), c.text) << c.bytes << " as " << c.encoding;
}

// decode_body joins the two steps. A latin1 charset decodes 0xE9 as é, while a missing header
// falls back to UTF-8, where that lone byte is invalid and replaced.
TEST(TextEncoding, BodyByItsContentType) {
  EXPECT_EQ(decode_body("{\"error\":\"caf\xe9\"}", "application/json; charset=latin1"), "{\"error\":\"caf\u00e9\"}");
  EXPECT_EQ(decode_body("caf\xe9", std::nullopt), "caf\uFFFD");
}

}  // namespace
}  // namespace velcor::platform

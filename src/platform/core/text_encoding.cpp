/*
 * Turns a body's bytes into UTF-8 text by the web's encoding rules. encoding_for_content_type
 * parses the charset parameter out of a Content-Type value. encoding_for_label maps that label
 * through the sorted kLabels table to a canonical name. decode_text then picks a decoder by that
 * name, unless a byte-order mark overrides it. UTF-8, UTF-16 and x-user-defined are decoded by
 * hand here; the other names go through kConverters to an ICU converter, whose error callback
 * supplies U+FFFD or C1 controls, and every decoder writes its code points through put_utf8.
 */
#include "platform/core/text_encoding.hpp"

#include "lib/text.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

namespace velcor::platform {
namespace {

// One row of kLabels: a lowercase label and the canonical name it maps to. encoding_for_label
// binary-searches the table with plain byte comparison, so any new row must keep that order or
// lookups will miss it.
struct Label {
  std::string_view label;
  std::string_view encoding;
};

// Every label of the web's encoding registry, sorted by label.
constexpr Label kLabels[] = {
    {"866", "IBM866"},
    {"ansi_x3.4-1968", "windows-1252"},
    {"arabic", "ISO-8859-6"},
    {"ascii", "windows-1252"},
    {"asmo-708", "ISO-8859-6"},
    {"big5", "Big5"},
    {"big5-hkscs", "Big5"},
    {"chinese", "GBK"},
    {"cn-big5", "Big5"},
    {"cp1250", "windows-1250"},
    {"cp1251", "windows-1251"},
    {"cp1252", "windows-1252"},
    {"cp1253", "windows-1253"},
    {"cp1254", "windows-1254"},
    {"cp1255", "windows-1255"},
    {"cp1256", "windows-1256"},
    {"cp1257", "windows-1257"},
    {"cp1258", "windows-1258"},
    {"cp819", "windows-1252"},
    {"cp866", "IBM866"},
    {"csbig5", "Big5"},
    {"cseuckr", "EUC-KR"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"csgb2312", "GBK"},
    {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"csiso2022kr", "replacement"},
    {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"},
    {"csiso88596i", "ISO-8859-6"},
    {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8-I"},
    {"csisolatin1", "windows-1252"},
    {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"},
    {"csisolatin4", "ISO-8859-4"},
    {"csisolatin5", "windows-1254"},
    {"csisolatin6", "ISO-8859-10"},
    {"csisolatin9", "ISO-8859-15"},
    {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"},
    {"csisolatingreek", "ISO-8859-7"},
    {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"},
    {"csksc56011987", "EUC-KR"},
    {"csmacintosh", "macintosh"},
    {"csshiftjis", "Shift_JIS"},
    {"csunicode", "UTF-16LE"},
    {"cyrillic", "ISO-8859-5"},
    {"dos-874", "windows-874"},
    {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"},
    {"elot_928", "ISO-8859-7"},
    {"euc-jp", "EUC-JP"},
    {"euc-kr", "EUC-KR"},
    {"gb18030", "gb18030"},
    {"gb2312", "GBK"},
    {"gb_2312", "GBK"},
    {"gb_2312-80", "GBK"},
    {"gbk", "GBK"},
    {"greek", "ISO-8859-7"},
    {"greek8", "ISO-8859-7"},
    {"hebrew", "ISO-8859-8"},
    {"hz-gb-2312", "replacement"},
    {"ibm819", "windows-1252"},
    {"ibm866", "IBM866"},
    {"iso-10646-ucs-2", "UTF-16LE"},
    {"iso-2022-cn", "replacement"},
    {"iso-2022-cn-ext", "replacement"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"iso-2022-kr", "replacement"},
    {"iso-8859-1", "windows-1252"},
    {"iso-8859-10", "ISO-8859-10"},
    {"iso-8859-11", "windows-874"},
    {"iso-8859-13", "ISO-8859-13"},
    {"iso-8859-14", "ISO-8859-14"},
    {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"},
    {"iso-8859-2", "ISO-8859-2"},
    {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"},
    {"iso-8859-6-i", "ISO-8859-6"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-8-e", "ISO-8859-8"},
    {"iso-8859-8-i", "ISO-8859-8-I"},
    {"iso-8859-9", "windows-1254"},
    {"iso-ir-100", "windows-1252"},
    {"iso-ir-101", "ISO-8859-2"},
    {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"},
    {"iso-ir-126", "ISO-8859-7"},
    {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"},
    {"iso-ir-144", "ISO-8859-5"},
    {"iso-ir-148", "windows-1254"},
    {"iso-ir-149", "EUC-KR"},
    {"iso-ir-157", "ISO-8859-10"},
    {"iso-ir-58", "GBK"},
    {"iso8859-1", "windows-1252"},
    {"iso8859-10", "ISO-8859-10"},
    {"iso8859-11", "windows-874"},
    {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"},
    {"iso8859-15", "ISO-8859-15"},
    {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"},
    {"iso8859-4", "ISO-8859-4"},
    {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"},
    {"iso8859-7", "ISO-8859-7"},
    {"iso8859-8", "ISO-8859-8"},
    {"iso8859-9", "windows-1254"},
    {"iso88591", "windows-1252"},
    {"iso885910", "ISO-8859-10"},
    {"iso885911", "windows-874"},
    {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"},
    {"iso885915", "ISO-8859-15"},
    {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"},
    {"iso88594", "ISO-8859-4"},
    {"iso88595", "ISO-8859-5"},
    {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"},
    {"iso88598", "ISO-8859-8"},
    {"iso88599", "windows-1254"},
    {"iso_8859-1", "windows-1252"},
    {"iso_8859-15", "ISO-8859-15"},
    {"iso_8859-1:1987", "windows-1252"},
    {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"},
    {"iso_8859-3", "ISO-8859-3"},
    {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"},
    {"iso_8859-4:1988", "ISO-8859-4"},
    {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"},
    {"iso_8859-6", "ISO-8859-6"},
    {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"},
    {"iso_8859-7:1987", "ISO-8859-7"},
    {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"},
    {"iso_8859-9", "windows-1254"},
    {"iso_8859-9:1989", "windows-1254"},
    {"koi", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-r", "KOI8-R"},
    {"koi8-ru", "KOI8-U"},
    {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"},
    {"korean", "EUC-KR"},
    {"ks_c_5601-1987", "EUC-KR"},
    {"ks_c_5601-1989", "EUC-KR"},
    {"ksc5601", "EUC-KR"},
    {"ksc_5601", "EUC-KR"},
    {"l1", "windows-1252"},
    {"l2", "ISO-8859-2"},
    {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"},
    {"l5", "windows-1254"},
    {"l6", "ISO-8859-10"},
    {"l9", "ISO-8859-15"},
    {"latin1", "windows-1252"},
    {"latin2", "ISO-8859-2"},
    {"latin3", "ISO-8859-3"},
    {"latin4", "ISO-8859-4"},
    {"latin5", "windows-1254"},
    {"latin6", "ISO-8859-10"},
    {"logical", "ISO-8859-8-I"},
    {"mac", "macintosh"},
    {"macintosh", "macintosh"},
    {"ms932", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"replacement", "replacement"},
    {"shift-jis", "Shift_JIS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"sun_eu_greek", "ISO-8859-7"},
    {"tis-620", "windows-874"},
    {"ucs-2", "UTF-16LE"},
    {"unicode", "UTF-16LE"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"},
    {"unicodefeff", "UTF-16LE"},
    {"unicodefffe", "UTF-16BE"},
    {"us-ascii", "windows-1252"},
    {"utf-16", "UTF-16LE"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"visual", "ISO-8859-8"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    {"windows-1252", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
    {"windows-31j", "Shift_JIS"},
    {"windows-874", "windows-874"},
    {"windows-949", "EUC-KR"},
    {"x-cp1250", "windows-1250"},
    {"x-cp1251", "windows-1251"},
    {"x-cp1252", "windows-1252"},
    {"x-cp1253", "windows-1253"},
    {"x-cp1254", "windows-1254"},
    {"x-cp1255", "windows-1255"},
    {"x-cp1256", "windows-1256"},
    {"x-cp1257", "windows-1257"},
    {"x-cp1258", "windows-1258"},
    {"x-euc-jp", "EUC-JP"},
    {"x-gbk", "GBK"},
    {"x-mac-cyrillic", "x-mac-cyrillic"},
    {"x-mac-roman", "macintosh"},
    {"x-mac-ukrainian", "x-mac-cyrillic"},
    {"x-sjis", "Shift_JIS"},
    {"x-unicode20utf8", "UTF-8"},
    {"x-user-defined", "x-user-defined"},
    {"x-x-big5", "Big5"},
};

// The five ASCII white space bytes of the web's rules; vertical tab is not among them.
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Strips leading and trailing bytes that blank accepts and returns a view into the same storage,
// so the input must outlive the result; an all-blank input yields an empty view.
std::string_view trim(std::string_view s, bool (*blank)(char)) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Appends cp as one to four UTF-8 bytes chosen by its range. For example, U+00E9 gives
// 0xC0|(0xE9>>6) = 0xC3, then 0x80|0x29 = 0xA9. It checks nothing itself; the decoders here pass
// only scalar values or kReplacement.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr std::uint32_t kReplacement = 0xFFFD;

// The decoder of the web's rules: one U+FFFD per maximal ill-formed subpart.
std::string decode_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  // cp accumulates the code point, needed is the number of continuation bytes the lead byte asks
  // for, and seen counts those that have arrived. lower and upper bound the next continuation
  // byte; they are narrowed only after E0, ED, F0 or F4, which shuts out overlong forms,
  // surrogates and values above U+10FFFF.
  std::uint32_t cp = 0;
  int needed = 0;
  int seen = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  for (std::size_t i = 0; i < in.size();) {
    auto b = static_cast<unsigned char>(in[i]);
    if (needed == 0) {
      ++i;
      if (b < 0x80) {
        out.push_back(static_cast<char>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        cp = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        cp = b & 0xF;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        cp = b & 0x7;
      } else {
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF can never start a sequence, so each one becomes its
        // own U+FFFD.
        put_utf8(out, kReplacement);
      }
      continue;
    }
    // Example: in E0 80, the E0 sets lower to 0xA0, so 0x80 fails here and emits U+FFFD. The same
    // 0x80 is then read again as a lead byte and emits a second U+FFFD.
    if (b < lower || b > upper) {
      // The byte starts over; it is not consumed here.
      cp = 0;
      needed = seen = 0;
      lower = 0x80;
      upper = 0xBF;
      put_utf8(out, kReplacement);
      continue;
    }
    ++i;
    // Only the first continuation byte has a narrowed range; later ones take the full 0x80 to
    // 0xBF.
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    if (++seen == needed) {
      put_utf8(out, cp);
      cp = 0;
      needed = seen = 0;
    }
  }
  // Input that ends mid-sequence, such as a lone E2 82, leaves needed non-zero and gets one final
  // U+FFFD.
  if (needed != 0) put_utf8(out, kReplacement);
  return out;
}

// Reads 16-bit units from byte pairs in the given order and joins surrogate pairs. lead holds a
// high surrogate until the next unit shows whether it is paired.
std::string decode_utf16(std::string_view in, bool big_endian) {
  std::string out;
  out.reserve(in.size());
  std::optional<std::uint32_t> lead;
  std::size_t i = 0;
  for (; i + 1 < in.size(); i += 2) {
    auto b0 = static_cast<unsigned char>(in[i]);
    auto b1 = static_cast<unsigned char>(in[i + 1]);
    std::uint32_t unit = big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    // A pending lead not followed by a low surrogate becomes U+FFFD. The current unit then falls
    // through and is handled on its own rather than dropped.
    if (lead) {
      std::uint32_t high = *lead;
      lead.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: D83D then DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        put_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      put_utf8(out, kReplacement);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      put_utf8(out, kReplacement);
    } else {
      put_utf8(out, unit);
    }
  }
  // An unpaired lead unit or an odd last byte.
  if (lead || i < in.size()) put_utf8(out, kReplacement);
  return out;
}

// Keeps ASCII and maps each byte 0x80 to 0xFF onto U+F780 to U+F7FF, so 0x80 becomes U+F780 and
// 0xFF becomes U+F7FF; no input is malformed here.
std::string decode_user_defined(std::string_view in) {
  std::string out;
  for (char c : in) {
    auto b = static_cast<unsigned char>(c);
    put_utf8(out, b < 0x80 ? b : 0xF780u + (b - 0x80u));
  }
  return out;
}

// The converter names of the library for the remaining encodings.
struct Converter {
  // The canonical name that decode_text matches exactly. name is the ICU converter opened for it,
  // which can differ, as for Big5 and Shift_JIS.
  std::string_view encoding;
  const char* name;
  // Chooses the callback context: single-byte tables map unassigned bytes 0x80 to 0x9F to C1
  // controls, while multibyte ones give U+FFFD.
  bool single_byte;
};
constexpr Converter kConverters[] = {
    {"IBM866", "ibm-866_P100-1995", true},
    {"ISO-8859-2", "ISO-8859-2", true},
    {"ISO-8859-3", "ISO-8859-3", true},
    {"ISO-8859-4", "ISO-8859-4", true},
    {"ISO-8859-5", "ISO-8859-5", true},
    {"ISO-8859-6", "ISO-8859-6", true},
    {"ISO-8859-7", "ISO-8859-7", true},
    {"ISO-8859-8", "ISO-8859-8", true},
    {"ISO-8859-8-I", "ISO-8859-8", true},
    {"ISO-8859-10", "ISO-8859-10", true},
    {"ISO-8859-13", "ISO-8859-13", true},
    {"ISO-8859-14", "ISO-8859-14", true},
    {"ISO-8859-15", "ISO-8859-15", true},
    {"ISO-8859-16", "ISO-8859-16", true},
    {"KOI8-R", "KOI8-R", true},
    {"KOI8-U", "KOI8-U", true},
    {"macintosh", "macintosh", true},
    {"windows-874", "windows-874", true},
    {"windows-1250", "windows-1250", true},
    {"windows-1251", "windows-1251", true},
    {"windows-1252", "windows-1252", true},
    {"windows-1253", "windows-1253", true},
    {"windows-1254", "windows-1254", true},
    {"windows-1255", "windows-1255", true},
    {"windows-1256", "windows-1256", true},
    {"windows-1257", "windows-1257", true},
    {"windows-1258", "windows-1258", true},
    {"x-mac-cyrillic", "x-mac-cyrillic", true},
    {"GBK", "GBK", false},
    {"gb18030", "gb18030", false},
    {"Big5", "Big5-HKSCS", false},
    {"EUC-JP", "EUC-JP", false},
    {"ISO-2022-JP", "ISO-2022-JP", false},
    {"Shift_JIS", "windows-31j", false},
    {"EUC-KR", "windows-949", false},
};

// Malformed input becomes U+FFFD; a byte of 0x80 to 0x9F that a single-byte table
// leaves unassigned is the C1 control of the same value, as the web's tables have it.
void to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                         UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  // The context carries only a flag: decode_with_library passes the address of kSingle for
  // single-byte tables and nullptr otherwise.
  const bool single_byte = context != nullptr;
  UChar c = 0xFFFD;
  if (single_byte && reason == UCNV_UNASSIGNED && length == 1) {
    auto b = static_cast<unsigned char>(units[0]);
    if (b >= 0x80 && b <= 0x9F) c = b;
  }
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &c, 1, 0, err);
}

// Decodes into UTF-16 with ICU, then re-encodes as UTF-8. If the converter cannot be opened, the
// bytes are decoded as UTF-8 instead.
std::string decode_with_library(std::string_view in, const Converter& conv) {
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_close as the deleter closes the converter on every return path.
  std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open(conv.name, &status), &ucnv_close);
  if (U_FAILURE(status)) return decode_utf8(in);
  static const int kSingle = 1;
  UConverterToUCallback old_action = nullptr;
  const void* old_context = nullptr;
  ucnv_setToUCallBack(cnv.get(), to_unicode_callback, conv.single_byte ? &kSingle : nullptr, &old_action,
                      &old_context, &status);
  // Starts at twice the input size plus slack. On U_BUFFER_OVERFLOW_ERROR the loop doubles the
  // buffer and resumes at used, with source already past what was converted.
  std::u16string units(in.size() * 2 + 16, u'\0');
  std::size_t used = 0;
  const char* source = in.data();
  for (;;) {
    // The target is rebuilt from used each pass because resize may move the buffer.
    UChar* target = units.data() + used;
    status = U_ZERO_ERROR;
    // flush is true because the whole input is here, so an incomplete sequence at the end is
    // reported rather than kept for more input.
    ucnv_toUnicode(cnv.get(), &target, units.data() + units.size(), &source, in.data() + in.size(), nullptr, true,
                   &status);
    used = static_cast<std::size_t>(target - units.data());
    // Any other status, success or failure, ends the loop and keeps what was written so far.
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
    units.resize(units.size() * 2);
  }
  std::string out;
  out.reserve(used);
  for (std::size_t k = 0; k < used; ++k) {
    std::uint32_t u = units[k];
    // A valid surrogate pair becomes one code point; a lone surrogate from the converter becomes
    // U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < used && units[k + 1] >= 0xDC00 && units[k + 1] <= 0xDFFF) {
      put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00u));
      ++k;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      put_utf8(out, kReplacement);
    } else {
      put_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

// Trims ASCII white space, lowercases the label and binary-searches kLabels. For example, " Latin1
// " becomes latin1 and maps to windows-1252. The returned view points into the static table, so it
// stays valid.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  std::string key = ascii_lower(trim(label, ascii_space));
  auto it = std::lower_bound(std::begin(kLabels), std::end(kLabels), key,
                             [](const Label& l, const std::string& k) { return l.label < k; });
  // lower_bound gives the first row not less than the key, so an exact-match check is still
  // needed.
  if (it == std::end(kLabels) || it->label != key) return std::nullopt;
  return it->encoding;
}

namespace {

// A token byte is visible ASCII other than the listed separators; space, controls and bytes from
// 0x7F up are excluded.
bool token_char(char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}
bool ows(char c) { return c == ' ' || c == '\t'; }

// The charset parameter of a media type, or nullopt when the value is not one.
std::optional<std::string> charset_parameter(std::string_view v) {
  // i is shared by both lambdas and only moves forward. The result is nullopt for malformed
  // syntax, an empty string for a valid media type without a charset, and otherwise the first
  // charset value; for example, text/html; charset="utf-8" gives utf-8.
  std::size_t i = 0;
  auto token = [&]() -> std::string_view {
    std::size_t start = i;
    while (i < v.size() && token_char(v[i])) ++i;
    return v.substr(start, i - start);
  };
  auto skip_ows = [&] {
    while (i < v.size() && ows(v[i])) ++i;
  };
  skip_ows();
  // Type and subtype must be non-empty tokens joined by a slash with no white space around it.
  if (token().empty() || i >= v.size() || v[i] != '/') return std::nullopt;
  ++i;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_ows();
    // At the end of input, a media type without a charset yields an empty string, which the caller
    // treats like no charset.
    if (i >= v.size()) return charset ? charset : std::optional<std::string>(std::string());
    if (v[i] != ';') return std::nullopt;
    ++i;
    skip_ows();
    if (i >= v.size()) return charset ? charset : std::optional<std::string>(std::string());
    std::string_view name = token();
    // No white space may stand between a parameter name and its equals sign, so charset =utf-8
    // makes the whole value invalid.
    if (name.empty() || i >= v.size() || v[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      // Inside quotes a backslash takes the next byte literally; a missing closing quote
      // invalidates the whole value.
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < v.size()) c = v[i++];
        value.push_back(c);
      }
      if (!closed) return std::nullopt;
    } else {
      std::string_view t = token();
      if (t.empty()) return std::nullopt;
      value = std::string(t);
    }
    // Parameter names compare case-insensitively and only the first charset counts; later ones are
    // still parsed, so a malformed one still rejects the value.
    if (ascii_lower(name) == "charset" && !charset) charset = std::move(value);
  }
}

}  // namespace

// Each failure falls back to UTF-8. For example, text/plain; CHARSET=Shift_JIS yields the label
// Shift_JIS and returns Shift_JIS.
std::string_view encoding_for_content_type(std::optional<std::string_view> content_type) {
  constexpr std::string_view kDefault = "UTF-8";
  if (!content_type) return kDefault;
  // Any control byte other than tab, or any byte outside ASCII, rejects the whole value.
  for (char c : *content_type) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return kDefault;
  }
  auto charset = charset_parameter(*content_type);
  if (!charset || charset->empty()) return kDefault;
  return encoding_for_label(*charset).value_or(kDefault);
}

// The byte-order-mark checks run first and win over encoding. Names are compared exactly, so
// callers must pass canonical names as encoding_for_label returns them; any other name is decoded
// as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view encoding) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") return decode_utf8(bytes.substr(3));
  if (bytes.substr(0, 2) == "\xFE\xFF") return decode_utf16(bytes.substr(2), true);
  if (bytes.substr(0, 2) == "\xFF\xFE") return decode_utf16(bytes.substr(2), false);
  if (encoding == "UTF-8") return decode_utf8(bytes);
  if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
  if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
  if (encoding == "x-user-defined") return decode_user_defined(bytes);
  // Non-empty input becomes a single U+FFFD, and empty input becomes empty text.
  if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
  for (const Converter& c : kConverters) {
    if (c.encoding == encoding) return decode_with_library(bytes, c);
  }
  return decode_utf8(bytes);
}

std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type) {
  return decode_text(bytes, encoding_for_content_type(content_type));
}

}  // namespace velcor::platform

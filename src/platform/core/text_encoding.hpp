#pragma once
// Decoding an HTTP body to text by the charset of its Content-Type, with the
// labels, byte-order-mark rule and U+FFFD replacement of the web's encoding rules.

#include <optional>
#include <string>
#include <string_view>

namespace velcor::platform {

// The canonical encoding name ("UTF-8", "windows-1252", "Shift_JIS", ...) for a
// label, with surrounding ASCII white space ignored and ASCII case folded;
// nullopt for a label that names none.
std::optional<std::string_view> encoding_for_label(std::string_view label);

// The encoding named by the charset parameter of a Content-Type value; "UTF-8"
// when the value is absent, holds anything but visible ASCII and tabs, is no
// media type, has no charset or names an unknown one.
std::string_view encoding_for_content_type(std::optional<std::string_view> content_type);

// `bytes` as UTF-8 text: a leading UTF-8, UTF-16LE or UTF-16BE byte-order mark
// overrides `encoding` and is dropped; malformed sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view encoding);

// Both steps at once, as for a reply body.
std::string decode_body(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace velcor::platform

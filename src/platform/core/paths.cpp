/*
 * Splits path text into typed components (a drive or share prefix, a root, a leading ".", names)
 * under a Style that says whether "\" also separates. Parent, equality and file_name work on that
 * component list, while the two joins work on the raw text. Components keep byte ranges into the
 * caller's string rather than copies, so parent can return the caller's own spelling. The POSIX
 * and Windows entry points differ only in the Style they pass.
 */
#include "platform/core/paths.hpp"

#include <cctype>
#include <vector>

namespace velcor::platform {
namespace {

enum class Kind { prefix, root, current, name };

struct Component {
  Kind kind;
  std::size_t begin;
  std::size_t end;  // one past the last byte
};

struct Style {
  bool windows;
  bool is_sep(char c) const { return c == '/' || (windows && c == '\\'); }
};

// Length of a drive ("C:") or share ("\\server\share") prefix, 0 when none.
std::size_t prefix_length(std::string_view p, Style style) {
  if (!style.windows) return 0;
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return 2;
  // A share prefix needs a non-empty server, a separator after it and a non-empty share: for
  // \\srv\sh\a the server ends at 5, the share runs from 6 to 8, and the prefix is 8 bytes long;
  // \\srv alone has no prefix.
  if (p.size() >= 2 && style.is_sep(p[0]) && style.is_sep(p[1])) {
    std::size_t i = 2;
    std::size_t server_end = i;
    while (server_end < p.size() && !style.is_sep(p[server_end])) ++server_end;
    if (server_end == i || server_end == p.size()) return 0;
    std::size_t share_begin = server_end + 1;
    std::size_t share_end = share_begin;
    while (share_end < p.size() && !style.is_sep(p[share_end])) ++share_end;
    if (share_end == share_begin) return 0;
    return share_end;
  }
  return 0;
}

std::vector<Component> components(std::string_view p, Style style) {
  std::vector<Component> out;
  std::size_t i = prefix_length(p, style);
  if (i > 0) out.push_back({Kind::prefix, 0, i});
  bool rooted = false;
  if (i < p.size() && style.is_sep(p[i])) {
    out.push_back({Kind::root, i, i + 1});
    rooted = true;
    ++i;
  } else if (i > 2) {
    // A share prefix (a drive's is two bytes) is rooted by itself: \\server\share
    // names the same folder as \\server\share\.
    out.push_back({Kind::root, i, i});
    rooted = true;
  }
  bool first = true;
  // Empty pieces from repeated or trailing separators are skipped, so a//b/ gives the names a and
  // b; an inner "." is dropped as well.
  while (i < p.size()) {
    std::size_t j = i;
    while (j < p.size() && !style.is_sep(p[j])) ++j;
    std::string_view piece = p.substr(i, j - i);
    if (piece == ".") {
      // Only a leading "." of an unrooted path means something (also after a bare drive: C:.\a).
      if (first && !rooted) out.push_back({Kind::current, i, j});
    } else if (!piece.empty()) {
      out.push_back({Kind::name, i, j});
    }
    if (!piece.empty()) first = false;
    i = j + 1;
  }
  return out;
}

std::optional<std::string> parent(std::string_view p, Style style) {
  auto comps = components(p, style);
  if (comps.empty()) return std::nullopt;
  Kind last = comps.back().kind;
  if (last == Kind::prefix || last == Kind::root) return std::nullopt;
  if (comps.size() == 1) return std::string();
  // The parent is the caller's text up to the end of the next-to-last component, which drops the
  // separators after it: /a//b/ becomes /a, and /a becomes / because the root's range ends there.
  return std::string(p.substr(0, comps[comps.size() - 2].end));
}

bool same(std::string_view a, std::string_view b, Style style) {
  auto ca = components(a, style);
  auto cb = components(b, style);
  if (ca.size() != cb.size()) return false;
  for (std::size_t k = 0; k < ca.size(); ++k) {
    if (ca[k].kind != cb[k].kind) return false;
    std::string_view ta = a.substr(ca[k].begin, ca[k].end - ca[k].begin);
    std::string_view tb = b.substr(cb[k].begin, cb[k].end - cb[k].begin);
    if (ca[k].kind == Kind::prefix) {
      // A drive letter names the same drive in either case; share names stay exact,
      // apart from which separators spell them.
      if (ta.size() != tb.size()) return false;
      for (std::size_t n = 0; n < ta.size(); ++n) {
        char x = ta[n], y = tb[n];
        if (style.is_sep(x) && style.is_sep(y)) continue;
        if (ta.size() == 2 && n == 0) {
          x = static_cast<char>(std::toupper(static_cast<unsigned char>(x)));
          y = static_cast<char>(std::toupper(static_cast<unsigned char>(y)));
        }
        if (x != y) return false;
      }
    } else if (ca[k].kind == Kind::name && ta != tb) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> posix_parent(std::string_view path) { return parent(path, Style{false}); }

std::string posix_join(std::string_view parent, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(parent);
  // A separator goes in only when the parent is non-empty and does not already end in one: a with
  // b gives a/b, and an empty parent gives b alone.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

bool posix_same_path(std::string_view a, std::string_view b) { return same(a, b, Style{false}); }

std::optional<std::string> windows_parent(std::string_view path) { return parent(path, Style{true}); }

std::string windows_join(std::string_view parent, std::string_view name) {
  const Style style{true};
  std::size_t name_prefix = prefix_length(name, style);
  if (name_prefix > 0) return std::string(name);  // D:\x.pdf and D:x.pdf alike
  if (!name.empty() && style.is_sep(name.front())) {
    // The name then starts at the root of the parent's drive or share: C:\dir with \x gives C:\x.
    return std::string(parent.substr(0, prefix_length(parent, style))) + std::string(name);
  }
  std::size_t parent_prefix = prefix_length(parent, style);
  // A bare drive names its current folder, so C: with x gives the drive-relative C:x, not C:\x.
  bool bare_drive = parent_prefix == 2 && parent.size() == 2;
  std::string out(parent);
  if (!out.empty() && !style.is_sep(out.back()) && !bare_drive) out += '\\';
  out += name;
  return out;
}

bool windows_same_path(std::string_view a, std::string_view b) { return same(a, b, Style{true}); }

std::string_view file_name(std::string_view path) {
  // Always split with POSIX separators, so a backslash stays part of the name.
  auto comps = components(path, Style{false});
  // A path that ends in its root or in a leading "." has no name.
  if (comps.empty() || comps.back().kind != Kind::name) return {};
  std::string_view name = path.substr(comps.back().begin, comps.back().end - comps.back().begin);
  return name == ".." ? std::string_view{} : name;
}

}  // namespace velcor::platform

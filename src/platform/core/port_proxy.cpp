/*
 * Reads the http, https and ftp proxy variables through a caller-supplied reader and turns them
 * into ProxySettings. The exemptions are no_proxy's hosts, followed by the loopback ones.
 */
#include "platform/core/port_proxy.hpp"

#include "lib/text.hpp"

#include <string_view>

namespace velcor::platform {

namespace {

std::optional<std::string> first_set(const EnvironmentReader& read, const std::string& lower) {
  std::string upper;
  for (char c : lower) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // An empty lower-case value counts as unset, so the upper-case name is then tried.
  for (const std::string& name : {lower, upper}) {
    if (auto value = read(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// "proxy:3128" means an HTTP proxy; WebKit wants a URI.
std::string as_uri(const std::string& proxy) {
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

}  // namespace

std::optional<ProxySettings> environment_proxies(const EnvironmentReader& read) {
  const auto http = first_set(read, "http_proxy");
  const auto https = first_set(read, "https_proxy");
  const auto ftp = first_set(read, "ftp_proxy");
  // When no proxy is named there are no settings, whatever no_proxy holds.
  if (!http && !https && !ftp) return std::nullopt;

  ProxySettings settings;
  bool none = false;  // no_proxy "*": every host direct
  if (const auto exempt = first_set(read, "no_proxy")) {
    std::string_view rest = *exempt;
    // The entries are comma-separated and each is trimmed; empty entries, as in a,,b, are dropped,
    // and "*" is kept in the list besides clearing every proxy.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view host = trim_blanks(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (host == "*") none = true;
      if (!host.empty()) settings.ignore_hosts.emplace_back(host);
    }
  }
  for (const char* loopback : {"localhost", "127.0.0.0/8", "::1"}) settings.ignore_hosts.emplace_back(loopback);
  if (none) return settings;
  if (http) settings.default_proxy = as_uri(*http);
  if (https) settings.by_scheme.emplace_back("https", as_uri(*https));
  if (ftp) settings.by_scheme.emplace_back("ftp", as_uri(*ftp));
  return settings;
}

}  // namespace velcor::platform

#pragma once
// The proxies the environment names, read as the system's resolver reads them,
// with the loopback addresses exempt: the page's fetches of the loopback port
// must never go through a proxy, which would see the port's secret.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velcor::platform {

struct ProxySettings {
  std::optional<std::string> default_proxy;  // http_proxy: for every scheme without its own
  std::vector<std::pair<std::string, std::string>> by_scheme;  // https_proxy, ftp_proxy
  std::vector<std::string> ignore_hosts;  // no_proxy's hosts, then the loopback ones
};

using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

// Nothing when the environment names no proxy; lower-case names first, as the resolver reads them.
[[nodiscard]] std::optional<ProxySettings> environment_proxies(const EnvironmentReader& read);

}  // namespace velcor::platform

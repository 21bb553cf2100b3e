#include "commands/machine_info.hpp"
#include "platform/core/host.hpp"
#include "support/driver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace velcor {
namespace {

sockaddr_in ipv4(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

TEST(MachineInfo, RecordShapeAndOrder) {
  EXPECT_EQ(to_compact_json(commands::to_json({"h\u00f6st-1", {}})), R"({"hostname":"höst-1","ips":[]})");
  EXPECT_EQ(to_compact_json(commands::to_json({"pc", {"192.168.1.20"}})), R"({"hostname":"pc","ips":["192.168.1.20"]})");
}

TEST(MachineInfo, AddressProbe) {
  EXPECT_EQ(platform::local_ipv4_toward(ipv4("127.0.0.1", 80)), "127.0.0.1");
  // Without broadcast permission the connect fails: no address, no error.
  EXPECT_EQ(platform::local_ipv4_toward(ipv4("255.255.255.255", 80)), std::nullopt);
}

TEST(MachineInfo, CommandAnswersHostNameAndAtMostOneAddress) {
  auto lines = test::run_driver({{{"id", 1}, {"cmd", "get_machine_info"}}});
  Json answer = test::settlement(lines, 1)["resolved"];
  ASSERT_TRUE(answer.is_object()) << answer;
  EXPECT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer["hostname"], platform::host_name());
  EXPECT_FALSE(answer["hostname"].get<std::string>().empty());
  ASSERT_TRUE(answer["ips"].is_array());
  EXPECT_LE(answer["ips"].size(), 1u);
  for (const auto& ip : answer["ips"]) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip.get<std::string>().c_str(), &parsed), 1) << ip;
  }
}

}  // namespace
}  // namespace velcor

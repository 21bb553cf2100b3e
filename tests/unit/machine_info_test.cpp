/*
 * Tests the machine-info command at three levels: how a record serializes to compact JSON, the
 * probe target and local-address lookup in the platform layer, and a full request through the test
 * driver. The driver test checks only shape and consistency with the host name, so it runs on any
 * machine.
 */
#include "commands/machine_info.hpp"
#include "platform/core/host.hpp"
#include "support/driver.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace velcor {
namespace {

// Zero-initialized, so if inet_pton rejects the text the address stays all zeros; the port goes
// into network byte order.
sockaddr_in ipv4(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

TEST(MachineInfo, RecordShapeAndOrder) {
  // Keys come out hostname first, and the non-ASCII name stays raw UTF-8 rather than escaped.
  EXPECT_EQ(to_compact_json(commands::to_json({"h\u00f6st-1", {}})), R"({"hostname":"höst-1","ips":[]})");
  EXPECT_EQ(to_compact_json(commands::to_json({"pc", {"192.168.1.20"}})), R"({"hostname":"pc","ips":["192.168.1.20"]})");
}

TEST(MachineInfo, AddressProbe) {
  // A public resolver's IPv4 address, port 80; never a loopback or private one.
  const sockaddr_in target = platform::ADDRESS_PROBE_TARGET();
  EXPECT_EQ(target.sin_family, AF_INET);
  EXPECT_EQ(ntohs(target.sin_port), 80);
  const std::uint32_t a = ntohl(target.sin_addr.s_addr);
  for (auto [net, mask] : {std::pair{0x00000000u, 0xFF000000u}, {0x0A000000u, 0xFF000000u}, {0x7F000000u, 0xFF000000u},
                           {0xAC100000u, 0xFFF00000u}, {0xC0A80000u, 0xFFFF0000u}, {0xA9FE0000u, 0xFFFF0000u}}) {
    EXPECT_NE(a & mask, net) << std::hex << a;
  }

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
  // Any address given must parse as dotted IPv4, with inet_pton returning 1.
  EXPECT_LE(answer["ips"].size(), 1u);
  for (const auto& ip : answer["ips"]) {
    in_addr parsed{};
    EXPECT_EQ(inet_pton(AF_INET, ip.get<std::string>().c_str(), &parsed), 1) << ip;
  }
}

}  // namespace
}  // namespace velcor

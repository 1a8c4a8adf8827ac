/*
 * Checks how a list of network addresses becomes printable lines, one address and a line feed
 * each. Small builders make IPv4, IPv6 and IPv4-mapped entries, and a table runs them through the
 * filter, which drops loopback, entries without a mask and addresses with no IPv4 form while
 * keeping order and duplicates. A further test, left out on Windows, reads the machine's real
 * interfaces and passes them through the same filter.
 */
#include "os/interfaces.hpp"

#include <initializer_list>

#include <gtest/gtest.h>

namespace {

os::AddressEntry v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool mask = true) {
  os::AddressEntry e;
  e.hasMask = mask;
  e.length = 4;
  e.bytes = {a, b, c, d};
  return e;
}

// The length is set to 16 whatever the list holds, so callers pass all sixteen bytes.
os::AddressEntry v6(std::initializer_list<std::uint8_t> bytes, bool mask = true) {
  os::AddressEntry e;
  e.hasMask = mask;
  e.length = 16;
  std::size_t i = 0;
  for (auto b : bytes) e.bytes[i++] = b;
  return e;
}

// Ten zero bytes and two of 0xFF, then the IPv4 address.
os::AddressEntry mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d});
}

// ::1, the one IPv6 loopback address.
const os::AddressEntry loopback6 = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const os::AddressEntry linkLocal6 = v6({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55});
const os::AddressEntry global6 = v6({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});

TEST(AddressLines, FilterTable) {
  struct Case {
    const char* what;
    std::vector<os::AddressEntry> entries;
    std::vector<std::string> lines;
  };
  // The last row differs from a mapped address by a single 1 in its tenth byte, and that is enough
  // to drop it.
  const Case cases[] = {
      {"only loopback", {v4(127, 0, 0, 1), loopback6}, {}},
      {"two adapters in list order", {v4(10, 0, 0, 5), v4(192, 168, 1, 20)}, {"10.0.0.5\n", "192.168.1.20\n"}},
      {"IPv4 among several IPv6", {linkLocal6, v4(192, 168, 0, 9), global6, loopback6}, {"192.168.0.9\n"}},
      {"link-local IPv4 kept", {v4(169, 254, 10, 20)}, {"169.254.10.20\n"}},
      {"all of 127/8 is loopback", {v4(127, 0, 1, 1), v4(127, 255, 255, 254)}, {}},
      {"IPv4-mapped written dotted", {mapped(192, 0, 2, 5)}, {"192.0.2.5\n"}},
      {"IPv4-mapped loopback", {mapped(127, 0, 0, 1)}, {}},
      {"duplicates kept", {v4(10, 1, 2, 3), v4(10, 1, 2, 3)}, {"10.1.2.3\n", "10.1.2.3\n"}},
      {"no mask skipped", {v4(10, 9, 9, 9, false), v4(10, 8, 8, 8)}, {"10.8.8.8\n"}},
      {"zero bytes and widest text", {v4(0, 0, 0, 0), v4(255, 255, 255, 255)}, {"0.0.0.0\n", "255.255.255.255\n"}},
      {"nearly mapped is no IPv4 form", {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 10, 0, 0, 1})}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(os::addressLines(c.entries), c.lines);
  }
}

#ifndef _WIN32
TEST(InterfaceAddresses, ListsLoopbackWithMask) {
  std::string error;
  auto entries = os::interfaceAddresses(error);
  EXPECT_EQ(error, "");
  bool loopback = false;
  for (const auto& e : entries) {
    EXPECT_TRUE(e.length == 4 || e.length == 16);
    // One 127.x.x.1 entry with a mask is enough; without a mask, the filter test below would prove
    // nothing about loopback.
    if (e.length == 4 && e.bytes[0] == 127 && e.bytes[3] == 1) loopback = loopback || e.hasMask;
  }
  EXPECT_TRUE(loopback);
  // A result of 0 would mean that the line starts with "127.".
  for (const auto& line : os::addressLines(entries)) EXPECT_NE(line.rfind("127.", 0), 0u) << line;
}
#endif

}  // namespace

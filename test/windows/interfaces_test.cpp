/*
 * Checks how the Windows adapter list is flattened into address entries and how those become
 * printed lines. The first test links adapters by hand, with v4() and v6() filling the socket
 * addresses, so order, masks and omissions are known exactly. The second reads the machine's real
 * list, where only an empty error and valid address lengths can be expected.
 */
#include "os/interfaces_win32.hpp"

#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A hand-made adapter list in the system's layout.
struct Adapter {
  IP_ADAPTER_ADDRESSES head{};
  // The list nodes point into these vectors, so they get their final size before any address is
  // taken; a later resize could leave the pointers dangling.
  std::vector<sockaddr_storage> addrs;
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast;
  std::vector<IP_ADAPTER_ANYCAST_ADDRESS> anycast;
};

SOCKET_ADDRESS v4(sockaddr_storage& s, unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  // The result points into s, which must outlive it. The four bytes are stored in network order,
  // so a is the first number of the dotted form.
  auto* in = reinterpret_cast<sockaddr_in*>(&s);
  in->sin_family = AF_INET;
  unsigned char bytes[4] = {a, b, c, d};
  std::memcpy(&in->sin_addr, bytes, 4);
  return {reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in)};
}

SOCKET_ADDRESS v6(sockaddr_storage& s, unsigned char first, unsigned char last) {
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
  in6->sin6_family = AF_INET6;
  // The other bytes stay zero from the vector's resize: 0xFE and 1 give fe00::1.
  in6->sin6_addr.s6_addr[0] = first;
  in6->sin6_addr.s6_addr[15] = last;
  return {reinterpret_cast<sockaddr*>(&s), sizeof(sockaddr_in6)};
}

TEST(AdapterEntries, UnicastWithMaskThenAnycastWithoutPerAdapter) {
  Adapter a, b;
  a.addrs.resize(4);
  b.addrs.resize(3);
  a.unicast.resize(2);
  a.anycast.resize(2);
  b.unicast.resize(3);
  a.unicast[0].Address = v4(a.addrs[0], 10, 0, 0, 5);
  a.unicast[1].Address = v6(a.addrs[1], 0xFE, 1);
  a.unicast[0].Next = &a.unicast[1];
  a.anycast[0].Address = v6(a.addrs[2], 0x20, 2);
  a.anycast[1].Address = v4(a.addrs[3], 192, 0, 2, 9);
  a.anycast[0].Next = &a.anycast[1];
  a.head.FirstUnicastAddress = &a.unicast[0];
  a.head.FirstAnycastAddress = &a.anycast[0];
  a.head.OperStatus = IfOperStatusDown;  // an adapter that is down still counts
  // Another family, and an address the system gave no socket address for, are left out.
  b.addrs[0].ss_family = AF_UNSPEC;
  b.unicast[0].Address = {reinterpret_cast<sockaddr*>(&b.addrs[0]), sizeof(sockaddr_storage)};
  b.unicast[1].Address = v4(b.addrs[1], 192, 168, 1, 20);
  b.unicast[0].Next = &b.unicast[1];
  b.unicast[1].Next = &b.unicast[2];  // no socket address
  b.head.FirstUnicastAddress = &b.unicast[0];
  a.head.Next = &b.head;

  const auto entries = os::detail::adapterEntries(&a.head);
  ASSERT_EQ(entries.size(), 5u);
  struct Want {
    bool hasMask;
    std::uint8_t length;
    std::uint8_t first, last;
  };
  const Want want[] = {{true, 4, 10, 5}, {true, 16, 0xFE, 1}, {false, 16, 0x20, 2}, {false, 4, 192, 9}, {true, 4, 192, 20}};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].hasMask, want[i].hasMask);
    EXPECT_EQ(entries[i].length, want[i].length);
    EXPECT_EQ(entries[i].bytes[0], want[i].first);
    EXPECT_EQ(entries[i].bytes[want[i].length - 1], want[i].last);
  }
  // Anycast addresses are never printed.
  EXPECT_EQ(os::addressLines(entries), (std::vector<std::string>{"10.0.0.5\n", "192.168.1.20\n"}));
}

TEST(InterfaceAddresses, SystemListReads) {
  std::string error;
  const auto entries = os::interfaceAddresses(error);
  EXPECT_EQ(error, "");
  for (const auto& e : entries) EXPECT_TRUE(e.length == 4 || e.length == 16);
}

}  // namespace

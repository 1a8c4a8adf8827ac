// Start-up output, a taken port, ignored arguments, both address families.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "test/e2e/harness.hpp"

namespace e2e {
namespace {

// The address lines this machine should give: IPv4 forms of masked, non-loopback entries, in
// the system's order.
std::string expectedAddressLines() {
  // On failure the text returned is one the server never prints, so the comparing test fails
  // visibly instead of expecting no address lines.
  std::string lines;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "<getifaddrs failed>";
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // An interface entry may carry no address at all, so the pointer has to be tested before its
    // family is read below.
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    unsigned char v4[4];
    if (a->ifa_addr->sa_family == AF_INET) {
      std::memcpy(v4, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) holds the IPv4 address in the last four of
      // its sixteen bytes, hence the offset of 12. Other IPv6 addresses give no line.
      const auto& in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&in6)) continue;
      std::memcpy(v4, in6.s6_addr + 12, 4);
    } else {
      continue;
    }
    if (v4[0] == 127) continue;
    lines += std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
             "." + std::to_string(v4[3]) + "\n";
  }
  freeifaddrs(list);
  return lines;
}

bool ipv6LoopbackUsable() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The port stays zero, so the system picks a free one and the probe can't collide with the
  // server on 9999.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool servesPage(bool ipv6 = false) {
  auto r = exchange("GET / HTTP/1.1\r\nHost: vantrel\r\n\r\n", false, ipv6);
  return r && r->status == 200 && r->get("Content-Type") == "text/html" && r->body.size() == 225;
}

TEST(Startup, PrintsAddressLinesThenPortLine) {
  Server s;
  ASSERT_TRUE(s.start()) << s.err();
  std::string out = s.out();
  // The address group may repeat zero times, so a machine with only loopback addresses passes too.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(((\d{1,3}\.){3}\d{1,3}\n)*Listening Port: 9999\n)")))
      << out;
  EXPECT_EQ(out, expectedAddressLines() + "Listening Port: 9999\n");
  // This search finds a loopback address on the second line or later. The first line has no line
  // break before it and needs the check that follows.
  EXPECT_EQ(out.find("\n127."), std::string::npos);
  EXPECT_NE(out.substr(0, 4), "127.");
  EXPECT_EQ(s.err(), "");
  EXPECT_TRUE(servesPage());
  EXPECT_FALSE(s.exitedEarly());
}

TEST(Startup, ArgumentsAreIgnored) {
  Server s;
  ASSERT_TRUE(s.start({"a", "b", "-x"})) << s.err();
  EXPECT_EQ(s.out(), expectedAddressLines() + "Listening Port: 9999\n");
  EXPECT_TRUE(servesPage());
  EXPECT_EQ(s.err(), "");
  EXPECT_FALSE(s.exitedEarly());
}

using StartupWhileRunning = ServerTest;

TEST_F(StartupWhileRunning, SecondInstanceFailsToBind) {
  Server second;
  ASSERT_TRUE(second.spawn());
  // The port is held by the fixture's server, so this process has to end by itself.
  auto status = second.waitExit(10s);
  ASSERT_TRUE(status.has_value()) << "the second instance kept running";
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(std::regex_match(
      second.err(),
      std::regex(R"(\d{4}/(0[1-9]|1[0-2])/(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d )"
                 R"(ListenAndServe: listen tcp :9999: bind: address already in use\n)")))
      << "stderr: \"" << second.err() << "\"";
  // The failing process still writes the usual start-up text to standard output. Only the bind
  // error goes to standard error.
  EXPECT_EQ(second.out(), startup);
  // The first instance is untouched.
  EXPECT_TRUE(servesPage());
}

TEST_F(StartupWhileRunning, ServesIPv4AndIPv6) {
  EXPECT_TRUE(servesPage(false));
  // GTEST_SKIP leaves the test here, so the IPv4 check has to come first to run on machines
  // without IPv6.
  if (!ipv6LoopbackUsable()) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_TRUE(servesPage(true));
  // An upload over IPv6 is stored like any other.
  auto r = exchange(postForm("/upload", multipart({filePart("userfile", "v6.txt", "six")})), false,
                    true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(reportLines(r->body, {{0, 0, "v6.txt"}}));
  EXPECT_EQ(readFile(server.work() / "v6.txt"), "six");
}

}  // namespace
}  // namespace e2e

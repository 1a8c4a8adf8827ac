/*
 * Walks the linked list from getifaddrs and copies each IPv4 or IPv6 address into an entry of its
 * own, so the result holds no pointer into the list once that is freed.
 */
#include <cerrno>
#include <cstring>

#include <ifaddrs.h>
#include <netinet/in.h>

#include "os/error_text.hpp"
#include "os/interfaces.hpp"

namespace os {

std::vector<AddressEntry> interfaceAddresses(std::string& errorText) {
  std::vector<AddressEntry> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // Take errno first: building the text below may change it.
    const std::error_code ec(errno, std::system_category());
    errorText = "route ip+net: getifaddrs: " + os::errorText(ec);
    return entries;
  }
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null ifa_addr, which must not be dereferenced for its
    // family.
    if (a->ifa_addr == nullptr) continue;
    AddressEntry e;
    e.hasMask = a->ifa_netmask != nullptr;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      e.length = 4;
      std::memcpy(e.bytes.data(), &in->sin_addr, 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      e.length = 16;
      std::memcpy(e.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    entries.push_back(e);
  }
  freeifaddrs(list);
  return entries;
}

}  // namespace os

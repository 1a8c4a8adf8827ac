#include "os/interfaces_win32.hpp"

#include <ws2tcpip.h>

#include <cstring>
#include <memory>

#include "os/error_text.hpp"

namespace os {
namespace detail {
namespace {

bool entryOf(const SOCKET_ADDRESS& a, bool hasMask, AddressEntry& e) {
  if (a.lpSockaddr == nullptr) return false;
  e.hasMask = hasMask;
  if (a.lpSockaddr->sa_family == AF_INET && a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    e.length = 4;
    std::memcpy(e.bytes.data(), &reinterpret_cast<const sockaddr_in*>(a.lpSockaddr)->sin_addr, 4);
    return true;
  }
  if (a.lpSockaddr->sa_family == AF_INET6 && a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    e.length = 16;
    std::memcpy(e.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr)->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

std::vector<AddressEntry> adapterEntries(const IP_ADAPTER_ADDRESSES* adapters) {
  std::vector<AddressEntry> entries;
  for (const auto* ad = adapters; ad != nullptr; ad = ad->Next) {
    // Every adapter, whatever its state: an adapter that is down still has its addresses.
    for (const auto* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
      AddressEntry e;
      if (entryOf(u->Address, true, e)) entries.push_back(e);
    }
    for (const auto* a = ad->FirstAnycastAddress; a != nullptr; a = a->Next) {
      AddressEntry e;
      if (entryOf(a->Address, false, e)) entries.push_back(e);
    }
  }
  return entries;
}

}  // namespace detail

std::vector<AddressEntry> interfaceAddresses(std::string& errorText) {
  constexpr ULONG flags = GAA_FLAG_INCLUDE_PREFIX;
  // The list may grow between asking for its size and reading it: ask again a few times.
  ULONG size = 15000;
  std::unique_ptr<unsigned char[]> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.reset(new unsigned char[size]);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  // No adapter at all is an empty list, not a failure.
  if (rc == ERROR_NO_DATA) return {};
  if (rc != NO_ERROR) {
    errorText = "route ip+net: getadaptersaddresses: " +
                os::errorText(std::error_code(static_cast<int>(rc), std::system_category()));
    return {};
  }
  return detail::adapterEntries(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.get()));
}

}  // namespace os

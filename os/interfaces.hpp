#pragma once
// The machine's interface addresses and the start-up filter over them.
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace os {

struct AddressEntry {
  bool hasMask = false;
  std::uint8_t length = 0;  // 4 (IPv4) or 16 (IPv6)
  std::array<std::uint8_t, 16> bytes{};
};

// The machine's address list in the system's order. On failure gives an empty list and sets
// errorText to the whole failure text, "route ip+net: getifaddrs: <system text>".
std::vector<AddressEntry> interfaceAddresses(std::string& errorText);

// Address lines to print: entries with a mask, not loopback, with an IPv4 form, as dotted
// text and LF, in list order.
std::vector<std::string> addressLines(const std::vector<AddressEntry>& entries);

}  // namespace os

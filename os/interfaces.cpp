/*
 * Turns address entries into printable IPv4 lines: an entry must have a mask, reduce to four bytes
 * through ipv4Form and pass both loopback checks, or it is skipped.
 */
#include "os/interfaces.hpp"

#include <optional>

namespace os {
namespace {

std::optional<std::array<std::uint8_t, 4>> ipv4Form(const AddressEntry& e) {
  const auto& b = e.bytes;
  if (e.length == 4) return std::array<std::uint8_t, 4>{b[0], b[1], b[2], b[3]};
  if (e.length != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return std::nullopt;
  if (b[10] != 0xFF || b[11] != 0xFF) return std::nullopt;
  return std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]};
}

bool isIpv6Loopback(const AddressEntry& e) {
  if (e.length != 16) return false;
  for (int i = 0; i < 15; ++i)
    if (e.bytes[i] != 0) return false;
  return e.bytes[15] == 1;
}

}  // namespace

std::vector<std::string> addressLines(const std::vector<AddressEntry>& entries) {
  std::vector<std::string> lines;
  for (const auto& e : entries) {
    if (!e.hasMask || isIpv6Loopback(e)) continue;
    auto v4 = ipv4Form(e);
    if (!v4 || (*v4)[0] == 127) continue;
    std::string line;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) line.push_back('.');
      line += std::to_string((*v4)[i]);
    }
    line.push_back('\n');
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace os

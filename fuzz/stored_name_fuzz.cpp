// The stored name under both builds' rules: never a name that leaves the working directory or
// that the system reads as something else, and always the client name's last element.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/check.hpp"
#include "os/build_rules.hpp"
#include "vantrel/stored_name.hpp"

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool deviceName(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  for (std::string_view d : {"CON", "PRN", "AUX", "NUL"})
    if (iequals(stem, d)) return true;
  for (std::string_view d : {"COM", "LPT"})
    if (stem.size() == 4 && iequals(stem.substr(0, 3), d) && stem[3] >= '1' && stem[3] <= '9') return true;
  return false;
}

void check(std::string_view client, const os::BuildRules& rules) {
  auto name = vantrel::storedName(client, rules);
  if (!name) return;
  std::string_view s = *name;
  FUZZ_REQUIRE(!s.empty() && s != "." && s != "..");
  FUZZ_REQUIRE(s.find('/') == std::string_view::npos);
  FUZZ_REQUIRE(s.find('\0') == std::string_view::npos);
  FUZZ_REQUIRE(client.ends_with(s));
  // Taking the name again changes nothing.
  auto again = vantrel::storedName(s, rules);
  FUZZ_REQUIRE(again && *again == s);
  if (rules.backslashSeparates) {
    FUZZ_REQUIRE(s.find('\\') == std::string_view::npos);
    FUZZ_REQUIRE(s.find(':') == std::string_view::npos);
    FUZZ_REQUIRE(!deviceName(s));
  } else {
    // Exactly what follows the last "/".
    std::size_t cut = client.rfind('/');
    FUZZ_REQUIRE(s == (cut == std::string_view::npos ? client : client.substr(cut + 1)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view client = fuzz::bytes(data, size);
  check(client, os::posixRules);
  check(client, os::windowsRules);
  return 0;
}

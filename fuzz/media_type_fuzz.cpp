// Media types and dispositions with their parameters (RFC 2045 syntax, RFC 2231 extended and
// continued values) under both builds' rules. What a parse gives is written out again, every
// value in its extended form, and must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "form/media_type.hpp"
#include "fuzz/check.hpp"
#include "os/build_rules.hpp"

namespace {

bool lowerToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!form::isTokenChar(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'Z')) return false;
  return true;
}

std::string extended(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string e = "UTF-8'en'";
  for (unsigned char c : value) {
    e += '%';
    e += hex[c >> 4];
    e += hex[c & 15];
  }
  return e;
}

void check(std::string_view text, const os::BuildRules& rules) {
  form::MediaType m;
  if (!form::parseMediaType(text, rules, m)) return;

  std::string_view type = m.type;
  std::size_t slash = type.find('/');
  FUZZ_REQUIRE(lowerToken(type.substr(0, slash)));
  if (slash != std::string_view::npos) FUZZ_REQUIRE(lowerToken(type.substr(slash + 1)));

  std::string again = m.type;
  for (const auto& [name, value] : m.params) {
    FUZZ_REQUIRE(lowerToken(name));
    // A name with "*" is one this reader keeps as it came; it has no extended form to write.
    if (name.find('*') != std::string::npos) continue;
    again += "; " + name + "*=" + extended(value);
  }
  form::MediaType m2;
  FUZZ_REQUIRE(form::parseMediaType(again, rules, m2));
  FUZZ_REQUIRE(m2.type == m.type);
  for (const auto& [name, value] : m.params) {
    if (name.find('*') != std::string::npos) continue;
    const std::string* v = m2.find(name);
    FUZZ_REQUIRE(v && *v == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  check(text, os::posixRules);
  check(text, os::windowsRules);
  return 0;
}

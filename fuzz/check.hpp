#pragma once
// A property that a fuzz target checks: when it fails, the input is kept as a crash.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_REQUIRE(cond)                                                        \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

namespace fuzz {

// Bytes as C string text, for a failure message.
inline std::string escaped(std::string_view s) {
  std::string e;
  for (unsigned char c : s) {
    if (c == '\\' || c == '"') {
      e += '\\';
      e += static_cast<char>(c);
    } else if (c == '\n') {
      e += "\\n\n";
    } else if (c >= 0x20 && c < 0x7f) {
      e += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      e += buf;
    }
  }
  return e;
}

inline std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz

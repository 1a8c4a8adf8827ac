// Content detection: one of the known types, decided by the first 512 bytes alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "limits.hpp"
#include "server/sniff.hpp"

namespace {

// The match is exact, charset parameter included, so a type newly returned by the sniffer fails
// the fuzzer until it is listed here.
bool known(std::string_view t) {
  for (std::string_view k :
       {"text/plain; charset=utf-8", "text/plain; charset=utf-16be", "text/plain; charset=utf-16le",
        "text/html; charset=utf-8", "text/xml; charset=utf-8", "application/pdf",
        "application/postscript", "application/octet-stream", "image/x-icon", "image/bmp",
        "image/gif", "image/webp", "image/png", "image/jpeg", "audio/aiff", "audio/mpeg",
        "application/ogg", "audio/midi", "video/avi", "audio/wave", "audio/basic", "video/webm",
        "video/mp4", "application/x-gzip", "application/zip", "application/x-rar-compressed"})
    if (t == k) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = fuzz::bytes(data, size);
  std::string_view type = server::sniffContentType(body);
  FUZZ_REQUIRE(known(type));
  // For a body of at most 512 bytes substr keeps everything, so this only checks that a second
  // call gives the same answer.
  FUZZ_REQUIRE(server::sniffContentType(body.substr(0, limits::sniffLength)) == type);
  // What follows the first 512 bytes changes nothing.
  if (size >= limits::sniffLength) {
    // Shorter bodies are left out because the added bytes would count: at 500 bytes, the first 12
    // of the 64 would fall inside the sniffed prefix.
    std::string longer(body);
    longer.append(64, '\x01');
    FUZZ_REQUIRE(server::sniffContentType(longer) == type);
  }
  return 0;
}

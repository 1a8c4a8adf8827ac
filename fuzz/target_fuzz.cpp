// Request targets: splitting, percent-decoding, the clean form of a path, the redirect to it
// and routing. The clean form is a fixed point, and a redirect leads to exactly that path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "server/router.hpp"
#include "server/target.hpp"

namespace {

// Only their addresses matter: routing never calls them here.
boost::asio::awaitable<void> page(server::ResponseWriter&, server::Request&) { return {}; }
boost::asio::awaitable<void> upload(server::ResponseWriter&, server::Request&) { return {}; }

const server::Router& router() {
  static const server::Router r = [] {
    server::Router r;
    r.handle("/", page);
    r.handle("/upload", upload);
    return r;
  }();
  return r;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool escapesWellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool clean(std::string_view p) {
  if (!p.starts_with('/')) return false;
  if (p.find("//") != std::string_view::npos) return false;
  if (p.find("/./") != std::string_view::npos || p.find("/../") != std::string_view::npos) return false;
  if (p.ends_with("/.") || p.ends_with("/..")) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target = fuzz::bytes(data, size);
  server::Target t = server::splitTarget(target);
  FUZZ_REQUIRE(t.hasQuery || t.rawQuery.empty());
  FUZZ_REQUIRE(t.rawPath.find('?') == std::string_view::npos);

  auto decoded = server::percentDecode(t.rawPath);
  FUZZ_REQUIRE(decoded.has_value() == escapesWellFormed(t.rawPath));
  if (!decoded) return 0;
  FUZZ_REQUIRE(decoded->size() <= t.rawPath.size());

  std::string c = server::cleanPath(*decoded);
  FUZZ_REQUIRE(clean(c));
  FUZZ_REQUIRE(server::cleanPath(c) == c);
  if (decoded->ends_with('/')) FUZZ_REQUIRE(c.ends_with('/'));

  // Following the redirect gives the clean path, the query as it was, and no second redirect.
  std::string location = server::redirectLocation(c, t);
  server::Target back = server::splitTarget(location);
  for (char ch : back.rawPath)
    FUZZ_REQUIRE(static_cast<unsigned char>(ch) > 0x20 && static_cast<unsigned char>(ch) < 0x7f);
  auto again = server::percentDecode(back.rawPath);
  FUZZ_REQUIRE(again && *again == c);
  FUZZ_REQUIRE(back.hasQuery == t.hasQuery && back.rawQuery == t.rawQuery);

  server::Handler h = router().match(c);
  FUZZ_REQUIRE(h != nullptr);
  FUZZ_REQUIRE((h == upload) == (c == "/upload"));
  return 0;
}

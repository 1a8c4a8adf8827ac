#pragma once
// Request-target handling: splitting, percent-decoding and the clean form of a path.
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct Target {
  std::string_view rawPath;   // path part as received (of an absolute URL: its path)
  std::string_view rawQuery;  // after the first "?", without it
  bool hasQuery = false;
};

// Splits an origin-form or absolute-form target; an absolute URL gives its path part.
Target splitTarget(std::string_view target);

// Decodes %XX escapes; nullopt on a "%" not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s);

// The clean form of a decoded path: "" becomes "/", a leading "/" is added, repeated "/"
// joined, "." and ".." resolved by the text alone ("..") at the root stays at the root), a
// trailing "/" kept.
std::string cleanPath(std::string_view path);

// The "Location" of a redirect to a clean path: the path with the bytes that need it escaped,
// plus "?" and the query as received when there was one.
std::string redirectLocation(std::string_view cleanPath, const Target& t);

}  // namespace server

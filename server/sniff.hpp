#pragma once
// Content type of a body that a handler left without one, by the MIME Sniffing standard's
// rules for a resource of unknown type, over its first 512 bytes.
#include <string_view>

namespace server {

// "text/plain; charset=utf-8" for text, "text/html; charset=utf-8", "image/png",
// "application/octet-stream" for binary data, and so on.
std::string_view sniffContentType(std::string_view body);

}  // namespace server

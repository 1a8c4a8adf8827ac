#include "os/error_text.hpp"

#include <cstring>

namespace os {

std::string errorText(const std::error_code& ec) {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category())
    return ec.message();
  const char* desc = strerrordesc_np(ec.value());
  if (desc == nullptr || *desc == '\0') return "errno " + std::to_string(ec.value());
  std::string text = desc;
  // "Address already in use" reads "address already in use" in running text; an acronym
  // ("RPC struct is bad") keeps its case.
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (upper(text[0]) && !(text.size() > 1 && upper(text[1]))) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace os

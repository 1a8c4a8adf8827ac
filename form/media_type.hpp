#pragma once
// Media types and dispositions with their parameters, as in the request's Content-Type
// ("multipart/form-data; boundary=x") and a part's Content-Disposition
// ("form-data; name=\"f\"; filename*=utf-8''%E4%B8%AD.txt").
#include <map>
#include <string>
#include <string_view>

#include "os/build_rules.hpp"

namespace form {

struct MediaType {
  std::string type;  // lower case: "multipart/form-data", "form-data"
  // Names in lower case. Extended and continued parameters ("filename*", "filename*0") are
  // already resolved into their plain name.
  std::map<std::string, std::string, std::less<>> params;

  // The value of a parameter; null when absent.
  const std::string* find(std::string_view name) const;
};

// A token character: US-ASCII, neither blank, control nor one of ()<>@,;:\"/[]?=
bool isTokenChar(unsigned char c);

// Parses type ["/" subtype], then parameters "; name=value", the value a token or a quoted
// string. False when the text breaks that grammar: among others a parameter given twice, an
// unterminated quote, a CR or LF in a quoted value, an unquoted value with a non-token byte.
bool parseMediaType(std::string_view text, const os::BuildRules& rules, MediaType& out);

}  // namespace form

#pragma once
#include <string>
#include <system_error>

namespace os {

// The system's standard text for an error: "address already in use", "errno 4242".
std::string errorText(const std::error_code& ec);

// An error of one operation on one path, shown as "open /tmp/x: no such file or directory".
struct PathError {
  std::string op;
  std::string path;
  std::error_code code;

  explicit operator bool() const { return static_cast<bool>(code); }
  std::string text() const { return op + " " + path + ": " + errorText(code); }
};

}  // namespace os

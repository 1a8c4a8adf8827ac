#pragma once
// Serialises work on one stored name across concurrent uploads, so a file never ends up
// holding a mix of two uploads. Blocking: take it only off the I/O threads.
#include <string>
#include <string_view>

namespace os {

class NameLock {
 public:
  explicit NameLock(std::string_view name);
  ~NameLock();
  NameLock(const NameLock&) = delete;
  NameLock& operator=(const NameLock&) = delete;

 private:
  std::string name_;
};

}  // namespace os

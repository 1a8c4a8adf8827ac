/*
 * Move assignment closes the target's own handle before taking over the other's.
 */
#include "os/files.hpp"

namespace os {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    h_ = o.h_;
    o.h_ = invalid;
  }
  return *this;
}

}  // namespace os

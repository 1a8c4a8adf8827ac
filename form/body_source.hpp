#pragma once
// Where a request body comes from: the connection, or a test.
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <system_error>

namespace form {

class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n body bytes into buf; 0 with no error at the end of the body. An error
  // means the body broke off.
  virtual boost::asio::awaitable<std::size_t> readSome(char* buf, std::size_t n,
                                                       std::error_code& ec) = 0;
};

}  // namespace form

#pragma once
// The request router: path patterns to handlers. A pattern ending in "/" matches every path
// that begins with it, any other only itself; the longest match wins.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/request.hpp"
#include "server/response_writer.hpp"

namespace server {

using Handler = boost::asio::awaitable<void> (*)(ResponseWriter&, Request&);

class Router {
 public:
  void handle(std::string pattern, Handler h);
  // The handler for a clean, decoded path; null when none matches.
  Handler match(std::string_view path) const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  std::vector<Entry> entries_;
};

// The program's one router.
Router& defaultRouter();

}  // namespace server

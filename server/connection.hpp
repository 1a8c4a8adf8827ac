#pragma once
// One accepted connection: its requests read, routed and answered one after another.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/router.hpp"

namespace server {

// Serves the connection until the client leaves or an answer closes it. Never throws and
// never prints.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, Router& router);

}  // namespace server

#pragma once
// One accepted connection: its requests read, routed and answered one after another.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/router.hpp"

namespace server {

// Serves the connection until the client leaves or an answer closes it. Never throws and
// never prints.
boost::asio::awaitable<void> serveConnection(boost::asio::ip::tcp::socket socket, Router& router);

// Runs an I/O context of connections until it is stopped or has no work left. An exception
// that escapes a handler ends only that handler; the context runs on, and nothing is printed.
void runConnections(boost::asio::io_context& context);

}  // namespace server

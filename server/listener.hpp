#pragma once
// The listening socket.
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "os/build_rules.hpp"

namespace server {

// Opens the socket for ":port" step by step: an IPv6 wildcard socket that takes IPv4 clients
// too where the system allows it, else an IPv4 wildcard one; address reuse as the rules say.
// Gives the failure text ("listen tcp :9999: bind: address already in use"), empty on success;
// address receives the bound address as the accept errors name it ("[::]:9999").
std::string openListener(boost::asio::ip::tcp::acceptor& acceptor, unsigned short port,
                         const os::BuildRules& rules, std::string& address);

}  // namespace server

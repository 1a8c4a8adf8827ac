#pragma once
// Listening and serving.
#include <string>

#include "server/router.hpp"

namespace server {

// Listens on ":port" (every local address) and serves with the router until serving fails;
// gives the error's text ("listen tcp :9999: bind: address already in use").
std::string listenAndServe(unsigned short port, Router& router);

}  // namespace server

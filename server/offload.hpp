#pragma once
// Runs blocking work (file copies, waits for a file name) on a pool of its own, so that no
// I/O thread that other connections need is held. An exception thrown by the work is
// rethrown in the awaiting coroutine.
#include <boost/asio/awaitable.hpp>
#include <functional>

namespace server {

boost::asio::awaitable<void> offload(std::function<void()> work);

}  // namespace server

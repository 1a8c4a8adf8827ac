#pragma once
// The accept loop, with the accept step, the wait and the log passed in, so the back-off after
// temporary failures can be driven by a test without exhausting any real resource.
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "os/error_text.hpp"

namespace server {

// The delay after a temporary accept failure, given the one before (zero after a success):
// 5ms, doubling, at most 1s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// A delay as the retry note writes it: "5ms", "640ms", "1s".
std::string delayText(std::chrono::milliseconds d);

// Accept errors that pass (no descriptor or memory for the moment, a connection that went away
// while queued, an interrupted call); any other ends serving.
bool isTemporaryAcceptError(const boost::system::error_code& ec);

// "accept tcp [::]:9999: accept4: too many open files"
std::string acceptErrorText(std::string_view listenAddress, const boost::system::error_code& ec);

// Steps must provide:
//   awaitable<pair or tuple of (boost::system::error_code, Socket)> accept();
//   void serve(Socket&&);
//   awaitable<void> wait(std::chrono::milliseconds);
//   void log(std::string_view);
//   std::string_view address();   // "[::]:9999"
// Returns the text of the error that ended accepting.
template <class Steps>
boost::asio::awaitable<std::string> acceptLoop(Steps& steps) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    auto [ec, socket] = co_await steps.accept();
    if (!ec) {
      delay = std::chrono::milliseconds{0};
      steps.serve(std::move(socket));
      continue;
    }
    std::string text = acceptErrorText(steps.address(), ec);
    if (!isTemporaryAcceptError(ec)) co_return text;
    delay = nextAcceptDelay(delay);
    steps.log("http: Accept error: " + text + "; retrying in " + delayText(delay));
    co_await steps.wait(delay);
  }
}

}  // namespace server

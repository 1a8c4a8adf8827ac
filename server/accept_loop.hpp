#pragma once
// The accept loop, with the accept step, the wait and the log passed in, so the back-off after
// temporary failures can be driven by a test without exhausting any real resource.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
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
// An exception from accept or serve (no descriptor or memory for the system's own needs) is
// a temporary failure like an error result: serving must not end on a passing shortage.
// Returns the text of the error that ended accepting.
template <class Steps>
boost::asio::awaitable<std::string> acceptLoop(Steps& steps) {
  std::chrono::milliseconds delay{0};
  for (;;) {
    boost::system::error_code ec;
    bool temporary = false;
    try {
      auto [e, socket] = co_await steps.accept();
      if (!e) {
        delay = std::chrono::milliseconds{0};
        steps.serve(std::move(socket));
        continue;
      }
      ec = e;
      temporary = isTemporaryAcceptError(ec);
    } catch (const boost::system::system_error& e) {
      ec = e.code();
      temporary = true;
    } catch (...) {
      ec = boost::asio::error::no_memory;
      temporary = true;
    }
    if (!temporary) co_return acceptErrorText(steps.address(), ec);
    delay = nextAcceptDelay(delay);
    try {
      steps.log("http: Accept error: " + acceptErrorText(steps.address(), ec) + "; retrying in " +
                delayText(delay));
    } catch (...) {
      // No memory for the note: the retry matters more.
    }
    co_await steps.wait(delay);
  }
}

}  // namespace server

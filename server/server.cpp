#include "server/server.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "limits.hpp"
#include "os/console.hpp"
#include "server/accept_loop.hpp"
#include "server/connection.hpp"
#include "server/listener.hpp"

namespace server {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  if (previous.count() <= 0) return limits::acceptRetryFirst;
  return std::min(previous * 2, limits::acceptRetryMax);
}

std::string delayText(std::chrono::milliseconds d) {
  if (d.count() != 0 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool isTemporaryAcceptError(const error_code& ec) {
  namespace e = asio::error;
  for (const error_code passing : {
           error_code(e::no_descriptors), error_code(e::no_buffer_space), error_code(e::no_memory),
           error_code(e::connection_aborted), error_code(e::connection_reset),
           error_code(e::interrupted), error_code(e::would_block), error_code(e::try_again),
           error_code(e::timed_out), error_code(e::no_permission),
           // Linux reports pending network errors of the new connection through accept.
           error_code(e::network_down), error_code(e::network_unreachable),
           error_code(e::host_unreachable), error_code(e::no_protocol_option),
           error_code(e::operation_not_supported)})
    if (ec == passing) return true;
#ifndef _WIN32
  if (ec.category() == boost::system::system_category()) {
    switch (ec.value()) {
      case ENFILE:
      case EPROTO:
      case EHOSTDOWN:
#ifdef ENONET
      case ENONET:
#endif
        return true;
    }
  }
#endif
  return false;
}

std::string acceptErrorText(std::string_view listenAddress, const error_code& ec) {
#ifdef _WIN32
  constexpr std::string_view step = ": acceptex: ";
#else
  constexpr std::string_view step = ": accept4: ";
#endif
  std::string text = "accept tcp ";
  text += listenAddress;
  text += step;
  text += os::errorText(ec);
  return text;
}

std::string openListener(tcp::acceptor& acceptor, unsigned short port, const os::BuildRules& rules,
                         std::string& address) {
  const std::string prefix = "listen tcp :" + std::to_string(port) + ": ";
  auto failed = [&](const char* step, const error_code& ec) {
    error_code ignored;
    acceptor.close(ignored);
    return prefix + step + ": " + os::errorText(ec);
  };
  error_code ec;

  // One IPv6 socket that takes IPv4 clients too, where the system lets it.
  bool v6 = false;
  acceptor.open(tcp::v6(), ec);
  if (!ec) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (!ec) {
      v6 = true;
    } else {
      acceptor.close(ec);
    }
  }
  if (!v6) {
    acceptor.open(tcp::v4(), ec);
    if (ec) return failed("socket", ec);
  }
  if (rules.reuseAddress) {
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (ec) return failed("setsockopt", ec);
  }
  acceptor.bind(tcp::endpoint(v6 ? tcp::v6() : tcp::v4(), port), ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);

  const unsigned short bound = acceptor.local_endpoint(ec).port();
  address = (v6 ? "[::]:" : "0.0.0.0:") + std::to_string(ec ? port : bound);
  return {};
}

void runConnections(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      // One request's fault never ends the process; the context needs no restart to go on.
    }
  }
}

namespace {

using Contexts = std::vector<std::unique_ptr<asio::io_context>>;

// The real accept steps: each accepted socket goes to the next I/O context, round robin.
class TcpSteps {
 public:
  TcpSteps(tcp::acceptor& acceptor, Contexts& contexts, Router& router, std::string address)
      : acceptor_(acceptor),
        contexts_(contexts),
        router_(router),
        address_(std::move(address)),
        timer_(acceptor.get_executor()) {}

  asio::awaitable<std::tuple<error_code, tcp::socket>> accept() {
    asio::io_context& target = *contexts_[next_];
    next_ = (next_ + 1) % contexts_.size();
    auto [ec, socket] = co_await acceptor_.async_accept(
        asio::any_io_executor(target.get_executor()), asio::as_tuple(asio::use_awaitable));
    co_return std::tuple<error_code, tcp::socket>{ec, std::move(socket)};
  }

  void serve(tcp::socket&& socket) {
    error_code ignored;
    // Answers are whole messages; nothing gains from delaying their last segment.
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serveConnection(std::move(socket), router_), asio::detached);
  }

  asio::awaitable<void> wait(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  void log(std::string_view text) { os::logLine(text); }
  std::string_view address() const { return address_; }

 private:
  tcp::acceptor& acceptor_;
  Contexts& contexts_;
  Router& router_;
  std::string address_;
  asio::steady_timer timer_;
  std::size_t next_ = 0;
};

// Asio opens a context's reactor (its event queue and wake-up descriptors) with the first
// socket or timer made on it. Left to the first accepted connection, it would need descriptors
// just when none may be left, and its failure would escape the accept's completion, where
// nothing takes it up, so accepting would stop for good. Made here, the services stay for the
// context's life.
error_code openReactor(asio::io_context& context) {
  try {
    tcp::socket socket(context);
    asio::steady_timer timer(context);
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  return {};
}

// How many I/O contexts to run: one for every two cores. A thread that runs out of events
// sleeps and must be woken for the next one; a thread on every core spreads the connections so
// thin that the wake-ups cost more than the requests (the form page over 64 kept connections
// on 15 cores: about 200k requests/s with 15 threads, 300k with 7), and the file work of the
// offload pool wants cores of its own. The reactors (three descriptors each on Linux) take at
// most a quarter of the descriptors the process may open: a tight limit leaves most of them
// to connections and files.
std::size_t contextCount() {
  std::size_t n = std::max(1u, std::thread::hardware_concurrency() / 2);
#ifndef _WIN32
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    n = std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur / 4 / 3), 1, n);
#endif
  return n;
}

}  // namespace

std::string listenAndServe(unsigned short port, Router& router) {
  // Should descriptors run out meanwhile, the contexts whose reactor could be opened serve.
  const std::size_t count = contextCount();
  Contexts contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (std::size_t i = 0; i < count; ++i) {
    auto context = std::make_unique<asio::io_context>(1);
    if (error_code ec = openReactor(*context)) {
      if (i == 0) return "listen tcp :" + std::to_string(port) + ": socket: " + os::errorText(ec);
      break;
    }
    guards.push_back(asio::make_work_guard(*context));
    contexts.push_back(std::move(context));
  }

  tcp::acceptor acceptor(*contexts[0]);
  std::string address;
  if (std::string failure = openListener(acceptor, port, os::nativeRules, address); !failure.empty())
    return failure;

  TcpSteps steps(acceptor, contexts, router, address);
  std::string result;
  asio::co_spawn(*contexts[0], acceptLoop(steps),
                 [&](std::exception_ptr e, std::string text) {
                   result = e ? acceptErrorText(address, make_error_code(boost::system::errc::not_enough_memory))
                              : std::move(text);
                   for (auto& c : contexts) c->stop();
                 });

  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts.size(); ++i) threads.emplace_back([&c = *contexts[i]] { runConnections(c); });
  runConnections(*contexts[0]);
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace server

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "os/build_rules.hpp"
#include "server/accept_loop.hpp"
#include "server/listener.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using ms = std::chrono::milliseconds;

error_code sysError(int e) { return error_code(e, boost::system::system_category()); }

TEST(AcceptRetry, DelaysDoubleFromFiveMillisecondsUpToOneSecond) {
  const std::vector<long> expected{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  ms d{0};
  std::vector<long> got;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    d = server::nextAcceptDelay(d);
    got.push_back(static_cast<long>(d.count()));
  }
  EXPECT_EQ(got, expected);
}

TEST(AcceptRetry, DelayTextUsesTheLargestWholeUnit) {
  EXPECT_EQ(server::delayText(ms{5}), "5ms");
  EXPECT_EQ(server::delayText(ms{640}), "640ms");
  EXPECT_EQ(server::delayText(ms{1000}), "1s");
}

// Accept steps driven by a script: each entry is the result of one accept; success hands out
// the next socket number. When the script runs out, accepting fails for good.
struct ScriptedSteps {
  std::deque<error_code> script;
  std::vector<int> served;
  std::vector<std::string> logs;
  std::vector<long> waits;
  int nextSocket = 1;

  asio::awaitable<std::pair<error_code, int>> accept() {
    if (script.empty()) co_return std::pair{sysError(EBADF), 0};
    error_code ec = script.front();
    script.pop_front();
    co_return std::pair{ec, ec ? 0 : nextSocket++};
  }
  void serve(int&& s) { served.push_back(s); }
  asio::awaitable<void> wait(ms d) {
    waits.push_back(static_cast<long>(d.count()));
    co_return;
  }
  void log(std::string_view text) { logs.emplace_back(text); }
  std::string_view address() const { return "[::]:9999"; }
};

std::string runLoop(ScriptedSteps& steps) {
  asio::io_context ctx;
  std::string result = "(not finished)";
  asio::co_spawn(ctx, server::acceptLoop(steps), [&](std::exception_ptr e, std::string text) {
    result = e ? "(threw)" : std::move(text);
  });
  ctx.run();
  return result;
}

TEST(AcceptLoop, TemporaryFailuresAreLoggedAndRetriedAndASuccessResetsTheDelay) {
  ScriptedSteps steps;
  steps.script = {sysError(EMFILE), sysError(EMFILE), error_code(), sysError(ENFILE), error_code()};
  const std::string result = runLoop(steps);

  const std::string note = "http: Accept error: accept tcp [::]:9999: accept4: ";
  EXPECT_EQ(steps.logs, (std::vector<std::string>{
                            note + "too many open files; retrying in 5ms",
                            note + "too many open files; retrying in 10ms",
                            note + "too many open files in system; retrying in 5ms",
                        }));
  EXPECT_EQ(steps.waits, (std::vector<long>{5, 10, 5}));
  EXPECT_EQ(steps.served, (std::vector<int>{1, 2}));
  EXPECT_EQ(result, "accept tcp [::]:9999: accept4: bad file descriptor");
}

TEST(AcceptLoop, LongRunOfFailuresStaysAtOneSecond) {
  ScriptedSteps steps;
  for (int i = 0; i < 11; ++i) steps.script.push_back(sysError(ENOBUFS));
  runLoop(steps);
  ASSERT_EQ(steps.logs.size(), 11u);
  EXPECT_EQ(steps.waits.back(), 1000);
  EXPECT_TRUE(steps.logs.back().ends_with("; retrying in 1s")) << steps.logs.back();
  EXPECT_TRUE(steps.served.empty());
}

TEST(Listener, OneSocketTakesIPv4ClientsOnAnEphemeralPort) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx);
  std::string address;
  ASSERT_EQ(server::openListener(acceptor, 0, os::posixRules, address), "");
  const unsigned short port = acceptor.local_endpoint().port();
  ASSERT_NE(port, 0);
  // This machine allows IPv6 sockets that take IPv4 clients, so the IPv6 wildcard is used.
  EXPECT_EQ(address, "[::]:" + std::to_string(port));

  tcp::socket client(ctx);
  error_code ec;
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  tcp::socket accepted(ctx);
  acceptor.accept(accepted, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Listener, TakenPortFailsAtBindWithTheSystemText) {
  asio::io_context ctx;
  tcp::acceptor first(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = first.local_endpoint().port();

  for (const os::BuildRules* rules : {&os::posixRules, &os::windowsRules}) {
    SCOPED_TRACE(rules->reuseAddress ? "with address reuse" : "without address reuse");
    tcp::acceptor second(ctx);
    std::string address;
    EXPECT_EQ(server::openListener(second, port, *rules, address),
              "listen tcp :" + std::to_string(port) + ": bind: address already in use");
    EXPECT_FALSE(second.is_open());
  }
}

}  // namespace

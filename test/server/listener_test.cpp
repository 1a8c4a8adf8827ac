/*
 * Tests the accept side of the server in three layers: the retry helpers alone, the accept loop on
 * scripted steps, and the listener on real sockets. The loop tests fill a ScriptedSteps, run it to
 * the end through runLoop, then compare what it recorded with the text the loop returned. No
 * sockets or real delays are involved there, so results depend only on the script. Expected error
 * texts are mostly built with the same os::errorText helper, which keeps them valid across
 * platforms.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "os/build_rules.hpp"
#include "os/error_text.hpp"
#include "server/accept_loop.hpp"
#include "server/listener.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using ms = std::chrono::milliseconds;

// The accept step as the error texts name it.
#ifdef _WIN32
const std::string acceptStep = "acceptex";
#else
const std::string acceptStep = "accept4";
#endif

std::string textOf(asio::error::basic_errors e) { return os::errorText(error_code(e)); }

TEST(AcceptRetry, DelaysDoubleFromFiveMillisecondsUpToOneSecond) {
  const std::vector<long> expected{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000};
  ms d{0};
  std::vector<long> got;
  // Each result is fed back in as the previous delay, starting from zero, which yields 5ms. After
  // 640ms, doubling would give 1280ms, so the cap makes it 1000ms, and the last entry shows that
  // it stays there.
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

TEST(AcceptRetry, ShortagesAndVanishedConnectionsPassOtherErrorsEndServing) {
  struct Row {
    const char* name;
    error_code ec;
    bool temporary;
  };
  std::vector<Row> rows = {
      {"no descriptor", asio::error::no_descriptors, true},
      {"no buffer space", asio::error::no_buffer_space, true},
      {"no memory", asio::error::no_memory, true},
      {"connection aborted", asio::error::connection_aborted, true},
      {"connection reset", asio::error::connection_reset, true},
      {"interrupted", asio::error::interrupted, true},
      {"would block", asio::error::would_block, true},
      {"bad descriptor", asio::error::bad_descriptor, false},
      {"not a socket", asio::error::not_socket, false},
      {"invalid argument", asio::error::invalid_argument, false},
      {"operation aborted", asio::error::operation_aborted, false},
  };
#ifndef _WIN32
  // These two have no name in Asio's basic_errors, so they are built from raw errno values in the
  // system category.
  rows.push_back({"no descriptor in the system", error_code(ENFILE, boost::system::system_category()), true});
  rows.push_back({"protocol error", error_code(EPROTO, boost::system::system_category()), true});
#endif
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(server::isTemporaryAcceptError(row.ec), row.temporary);
  }
}

// Accept steps driven by a script: each entry is the result of one accept, an error or an
// exception to throw; success hands out the next socket number. When the script runs out,
// accepting fails for good.
struct ScriptedSteps {
  std::deque<std::variant<error_code, std::exception_ptr>> script;
  int serveFailures = 0;  // so many serve calls throw first
  std::vector<int> served;
  std::vector<std::string> logs;
  std::vector<long> waits;
  int nextSocket = 1;

  asio::awaitable<std::pair<error_code, int>> accept() {
    // This error is not a temporary one, so it ends the loop; without it a finished script would
    // keep the loop running.
    if (script.empty()) co_return std::pair{error_code(asio::error::bad_descriptor), 0};
    // Copied before the pop, which destroys the queue's own entry.
    auto next = script.front();
    script.pop_front();
    // Thrown inside the coroutine, so the exception reaches the loop where it awaits the accept.
    if (auto* e = std::get_if<std::exception_ptr>(&next)) std::rethrow_exception(*e);
    const error_code ec = std::get<error_code>(next);
    // The number advances only on success, so failed accepts leave no gaps in the served numbers.
    co_return std::pair{ec, ec ? 0 : nextSocket++};
  }
  void serve(int&& s) {
    if (serveFailures > 0) {
      --serveFailures;
      // Thrown before the socket is recorded, so a failed serve uses up a number that does not
      // appear in served.
      throw std::bad_alloc();
    }
    served.push_back(s);
  }
  // Records the delay and finishes at once, so even one-second backoffs cost the test no time. The
  // co_return is what makes this a coroutine the loop can await.
  asio::awaitable<void> wait(ms d) {
    waits.push_back(static_cast<long>(d.count()));
    co_return;
  }
  void log(std::string_view text) { logs.emplace_back(text); }
  std::string_view address() const { return "[::]:9999"; }
};

// Runs the loop on a private context until no work is left. The caller's steps are used by
// reference and outlive the run, so their records can be read afterwards. The initial text
// survives only if the loop never completes, which keeps a stall distinct from a thrown exception
// or a returned error.
std::string runLoop(ScriptedSteps& steps) {
  asio::io_context ctx;
  std::string result = "(not finished)";
  asio::co_spawn(ctx, server::acceptLoop(steps), [&](std::exception_ptr e, std::string text) {
    result = e ? "(threw)" : std::move(text);
  });
  ctx.run();
  return result;
}

const std::string notePrefix = "http: Accept error: accept tcp [::]:9999: " + acceptStep + ": ";

TEST(AcceptLoop, TemporaryFailuresAreLoggedAndRetriedAndASuccessResetsTheDelay) {
  ScriptedSteps steps;
  steps.script = {error_code(asio::error::no_descriptors), error_code(asio::error::no_descriptors),
                  error_code(), error_code(asio::error::connection_reset), error_code()};
  const std::string result = runLoop(steps);

  const std::string emfile = textOf(asio::error::no_descriptors);
#ifndef _WIN32
  // Pins one literal text, since the other expectations here would still match if the helper's
  // wording changed.
  EXPECT_EQ(emfile, "too many open files");
#endif
  EXPECT_EQ(steps.logs, (std::vector<std::string>{
                            notePrefix + emfile + "; retrying in 5ms",
                            notePrefix + emfile + "; retrying in 10ms",
                            notePrefix + textOf(asio::error::connection_reset) + "; retrying in 5ms",
                        }));
  // The first success clears the backoff: two failures wait 5 and 10, then the later one starts at
  // 5 again instead of 20.
  EXPECT_EQ(steps.waits, (std::vector<long>{5, 10, 5}));
  EXPECT_EQ(steps.served, (std::vector<int>{1, 2}));
  // The error that ends serving comes back as the result, without the log prefix or a retry note,
  // and adds no log entry.
  EXPECT_EQ(result, "accept tcp [::]:9999: " + acceptStep + ": " + textOf(asio::error::bad_descriptor));
}

TEST(AcceptLoop, LongRunOfFailuresStaysAtOneSecond) {
  ScriptedSteps steps;
  // Eight failures climb from 5ms to 640ms; the remaining three all wait 1000ms.
  for (int i = 0; i < 11; ++i) steps.script.push_back(error_code(asio::error::no_buffer_space));
  runLoop(steps);
  ASSERT_EQ(steps.logs.size(), 11u);
  EXPECT_EQ(steps.waits.back(), 1000);
  EXPECT_TRUE(steps.logs.back().ends_with("; retrying in 1s")) << steps.logs.back();
  EXPECT_TRUE(steps.served.empty());
}

// A step that throws (the system can't make what the new socket needs) backs off like a
// failed accept; it once ended accepting for good, silently.
TEST(AcceptLoop, ExceptionsFromTheStepsAreTemporaryFailures) {
  ScriptedSteps steps;
  steps.script = {
      std::make_exception_ptr(boost::system::system_error(asio::error::no_descriptors)),
      std::make_exception_ptr(std::bad_alloc()),
      error_code(),  // its serve step throws: the delay starts again from 5ms
      error_code(),
      // Thrown, an error that would end serving as a result still passes.
      std::make_exception_ptr(boost::system::system_error(asio::error::invalid_argument)),
      error_code(),
  };
  steps.serveFailures = 1;
  const std::string result = runLoop(steps);
  EXPECT_EQ(steps.logs, (std::vector<std::string>{
                            notePrefix + textOf(asio::error::no_descriptors) + "; retrying in 5ms",
                            notePrefix + textOf(asio::error::no_memory) + "; retrying in 10ms",
                            notePrefix + textOf(asio::error::no_memory) + "; retrying in 5ms",
                            notePrefix + textOf(asio::error::invalid_argument) + "; retrying in 5ms",
                        }));
  // Socket 1 was accepted but its serve step threw, so it is missing here. The thrown invalid
  // argument did not stop the loop, which went on to accept socket 3.
  EXPECT_EQ(steps.served, (std::vector<int>{2, 3}));
  EXPECT_EQ(result, "accept tcp [::]:9999: " + acceptStep + ": " + textOf(asio::error::bad_descriptor));
}

TEST(Listener, OneSocketTakesIPv4ClientsOnAnEphemeralPort) {
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx);
  std::string address;
  // Port 0 lets the system choose a free port, so the real number must be read back from the
  // acceptor. An empty return means success.
  ASSERT_EQ(server::openListener(acceptor, 0, os::posixRules, address), "");
  const unsigned short port = acceptor.local_endpoint().port();
  ASSERT_NE(port, 0);
  // This machine allows IPv6 sockets that take IPv4 clients, so the IPv6 wildcard is used.
  EXPECT_EQ(address, "[::]:" + std::to_string(port));

  tcp::socket client(ctx);
  error_code ec;
  // A single thread can connect before accepting because the system completes the connection in
  // the listen queue.
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_FALSE(ec) << ec.message();
  tcp::socket accepted(ctx);
  acceptor.accept(accepted, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(Listener, TakenPortFailsAtBindWithTheSystemText) {
  asio::io_context ctx;
  // Holds a system-chosen port for the whole test. The final false turns address reuse off for
  // this socket.
  tcp::acceptor first(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0), false);
  const unsigned short port = first.local_endpoint().port();
#ifdef _WIN32
  // The system's sentence ("winapi error #10048" under Wine).
  const std::string text = os::errorText(error_code(asio::error::address_in_use));
  // There, address reuse would let the second socket share the port: the build never sets it.
  const std::vector<const os::BuildRules*> ruleSets{&os::windowsRules};
#else
  const std::string text = "address already in use";
  const std::vector<const os::BuildRules*> ruleSets{&os::posixRules, &os::windowsRules};
#endif

  for (const os::BuildRules* rules : ruleSets) {
    SCOPED_TRACE(rules->reuseAddress ? "with address reuse" : "without address reuse");
    // A fresh acceptor for each rule set, so no socket state carries over.
    tcp::acceptor second(ctx);
    std::string address;
    EXPECT_EQ(server::openListener(second, port, *rules, address),
              "listen tcp :" + std::to_string(port) + ": bind: " + text);
    // A failed bind must also leave the acceptor closed, not open and unbound.
    EXPECT_FALSE(second.is_open());
  }
}

}  // namespace

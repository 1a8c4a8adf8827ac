// The transport-only side of the upload benchmarks: an HTTP/1.1 server on 127.0.0.1 that reads
// each request body, throws it away and answers 200 with an empty body. It reads through a
// buffer as large as the program's, so the comparison measures the program's work, not a
// smaller read size.
//   discard_server [port]   (0 or none: a free port; the port taken is printed on stdout)
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "limits.hpp"

namespace {

constexpr std::size_t bufferSize = limits::ioBufferSize;
constexpr std::size_t headLimit = 64 * 1024;
constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view okAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Folds ASCII letters only, so the locale has no say: 'A' is 65 and becomes 97.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only the start of s has to match, which is why parseHead also checks the length of a header
// name; a value may go on after the prefix.
bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (lower(s[i]) != lower(prefix[i])) return false;
  return true;
}

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the text, so the loop drops what went out and tries the rest.
    // MSG_NOSIGNAL turns a closed peer into an error return.
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Head {
  std::uint64_t length = 0;
  bool expectsContinue = false;
  bool close = false;
};

// Only what framing needs: the body length, "Expect: 100-continue" and "Connection: close".
Head parseHead(std::string_view head) {
  Head h;
  std::size_t pos = head.find("\r\n");
  // Each pass reads the line after the CRLF at pos, so the request line is skipped. The blank line
  // at the end has no colon, and once pos reaches the last two bytes the loop stops.
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (startsWithIgnoringCase(name, "content-length") && name.size() == 14)
        h.length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      else if (startsWithIgnoringCase(name, "expect") && name.size() == 6)
        h.expectsContinue = startsWithIgnoringCase(value, "100-continue");
      else if (startsWithIgnoringCase(name, "connection") && name.size() == 10)
        h.close = startsWithIgnoringCase(value, "close");
    }
    pos = next;
  }
  return h;
}

// Answers one connection's requests in turn until the peer closes, a call fails, a head grows too
// long or the client asked for close. It leaves fd open on return; the thread started in main
// closes it.
void serve(int fd) {
  std::unique_ptr<char[]> buf(new char[bufferSize]);
  std::size_t have = 0;  // bytes of the next request already read
  for (;;) {
    std::size_t end = std::string_view::npos;
    // Searches before reading, because a pipelined request may already lie whole in the buffer.
    while ((end = std::string_view(buf.get(), have).find("\r\n\r\n")) == std::string_view::npos) {
      if (have >= headLimit) return;
      ssize_t n = ::recv(fd, buf.get() + have, bufferSize - have, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      have += static_cast<std::size_t>(n);
    }
    const std::size_t headSize = end + 4;
    const Head head = parseHead(std::string_view(buf.get(), headSize));
    std::uint64_t left = head.length;
    // With 150 bytes read, a 100-byte head and a length of 20, extra is 50: 20 belong to this body
    // and 30 to the next request. With a length of 80, all 50 belong to this body and 30 are still
    // to come.
    std::size_t extra = have - headSize;
    // Once body bytes have arrived the client is not waiting, so the interim answer is left out.
    if (left > 0 && extra == 0 && head.expectsContinue && !sendAll(fd, continueAnswer)) return;
    const std::size_t inBuffer = static_cast<std::size_t>(std::min<std::uint64_t>(extra, left));
    left -= inBuffer;
    extra -= inBuffer;
    while (left > 0) {
      // Overwriting the buffer from its start loses nothing, since left is above 0 only when extra
      // is 0. The cap at left keeps the read out of the next request.
      ssize_t n = ::recv(fd, buf.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, bufferSize)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      left -= static_cast<std::uint64_t>(n);
    }
    if (!sendAll(fd, okAnswer) || head.close) return;
    // Keep what follows the body: the start of the next request.
    std::copy(buf.get() + headSize + inBuffer, buf.get() + headSize + inBuffer + extra, buf.get());
    have = extra;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long port = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
  ::signal(SIGPIPE, SIG_IGN);
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 128) != 0) {
    std::perror("discard_server");
    return 1;
  }
  // With port 0 the system picks the port, so the address is read back before printing.
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%u\n", ntohs(addr.sin_port));
  // Output to a pipe is fully buffered and the accept loop keeps running, so without the flush a
  // waiting script would not see the port.
  std::fflush(stdout);
  for (;;) {
    int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("discard_server: accept");
      return 1;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The thread gets its own copy of fd, as the loop's variable is gone by the next accept.
    std::thread([fd] {
      serve(fd);
      ::close(fd);
    }).detach();
  }
}

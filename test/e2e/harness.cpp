/*
 * Starts the program as a child process in fresh temporary directories and drives it from outside,
 * over plain sockets or with curl. Server owns the child, its directories and its output files,
 * and ServerTest puts start, checks and stop around a test. Connection gathers received bytes in a
 * buffer that parseResponse reads again from the start after more arrive, so a response may come
 * in pieces of any size. File contents follow from a size and a seed, so large files can be
 * written and checked without holding them in memory.
 */
#include "test/e2e/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; environmentWith walks the array.
extern char** environ;

namespace e2e {

namespace {

// Never negative, because poll takes a negative timeout as "wait without end". A deadline that has
// passed gives 0, which makes poll check once and return.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// mkdtemp replaces the X characters in place, so it needs a writable string. An empty path means
// failure.
fs::path makeTempDir(const char* stem) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

std::string lower(std::string_view s) {
  std::string r(s);
  // tolower is undefined for negative values other than EOF, so bytes from 0x80 up must go in as
  // unsigned char.
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

// Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. Any status
// that is neither gives -1.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// posix_spawn with stdin from /dev/null, stdout and stderr to files, in dir (when given), with
// default signal handling and no blocked signal.
pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const fs::path& dir, const fs::path& outPath, const fs::path& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Actions run in the order they were added, so relative output paths above still refer to the
  // parent's directory.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Ignored signals and the signal mask survive exec. If the test runner ignored or blocked
  // SIGTERM, the child would inherit that and stop() would have to wait for its SIGKILL.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags posix_spawn pays no attention to the mask and the default set.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The arrays hold pointers into argv and env, so those must stay unchanged until the spawn
  // returns. Both arrays need a closing null.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns an error number instead of setting errno, and the pid is unspecified after
  // a failure.
  return rc == 0 ? pid : -1;
}

// Entries of extra replace inherited ones of the same name. An inherited TMPDIR has to go, since
// with two entries of one name it's open which one the child reads.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto overridden = [&](std::string_view entry) {
    auto eq = entry.find('=');
    // Comparing the whole name up to "=" keeps an override of "PATH" from also removing
    // "PATH_INFO".
    std::string_view name = entry.substr(0, eq);
    for (const auto& e : extra)
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; e && *e; ++e)
    if (!overridden(*e)) env.emplace_back(*e);
  for (const auto& e : extra) env.push_back(e);
  return env;
}

// Success tells only that something accepts on the port over loopback, not which process it is.
bool connectsTo(int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ::close(fd);
  return rc == 0;
}

// Where the tests of this process keep shared pattern files and curl's output.
class Scratch {
 public:
  // Created at first use and destroyed at normal process exit, which is when the directory is
  // removed.
  static Scratch& get() {
    static Scratch s;
    return s;
  }
  const fs::path& dir() {
    std::lock_guard lock(mutex_);
    // If creation fails, dir_ stays empty and the next call tries again.
    if (dir_.empty()) dir_ = makeTempDir("vantrel-e2e-data");
    return dir_;
  }
  fs::path file(std::size_t size, std::uint32_t seed) {
    // dir() locks the same mutex, which isn't recursive, so it has to be called before the lock
    // below is taken.
    fs::path d = dir();
    std::lock_guard lock(mutex_);
    auto key = std::make_pair(size, seed);
    auto it = files_.find(key);
    if (it != files_.end()) return it->second;
    fs::path p = d / ("p" + std::to_string(size) + "-" + std::to_string(seed));
    // Written with the lock held: a second thread that wants the same file waits, then finds it in
    // the map complete.
    makeFile(p, size, seed);
    files_.emplace(key, p);
    return p;
  }
  // Gives a name that is new within this process and creates nothing. The counter is atomic
  // because it's read outside the lock.
  std::string fresh(std::string_view stem) {
    return (dir() / (std::string(stem) + std::to_string(counter_++))).string();
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

 private:
  std::mutex mutex_;
  fs::path dir_;
  // Callers with the same size and seed get the same file, so a test must not change it.
  std::map<std::pair<std::size_t, std::uint32_t>, fs::path> files_;
  std::atomic<int> counter_{0};
};

// Pseudo-random bytes, streamable: splitmix64 seeded xorshift64*.
class PatternGen {
 public:
  explicit PatternGen(std::uint32_t seed) {
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    // The generator maps a zero state to zero for ever; setting the lowest bit rules that out for
    // every seed.
    state_ = (z ^ (z >> 31)) | 1;
  }
  // Unused bytes of a word are kept for the next call, so the cut into calls doesn't matter: 3
  // bytes and then 5 equal 8 at once. makeFile, hasPattern and pattern depend on this to agree.
  void fill(char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        word_ = state_ * 0x2545F4914F6CDD1Dull;
        left_ = 8;
      }
      // Taking the low byte first by shifting gives the same stream on hosts of either byte order.
      out[i] = static_cast<char>(word_ & 0xFF);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  std::uint64_t state_;
  std::uint64_t word_ = 0;
  int left_ = 0;
};

}  // namespace

// The predicate runs before the deadline is looked at, so it's tried at least once even with a
// limit of 0.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// ---------------------------------------------------------------------------------------------
// Server

Server::~Server() { stop(); }

// The child works in work_ and is given tmp_ as TMPDIR, so stored files and temporary ones can be
// checked apart. Call stop() before spawning again, because the former pid and directory are
// overwritten here.
bool Server::spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  base_ = makeTempDir("vantrel-e2e");
  if (base_.empty()) return false;
  work_ = base_ / "work";
  tmp_ = base_ / "tmp";
  outFile_ = base_ / "stdout";
  errFile_ = base_ / "stderr";
  fs::create_directory(work_);
  fs::create_directory(tmp_);

  std::vector<std::string> argv{VANTREL_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> extra = extraEnv;
  extra.push_back("TMPDIR=" + tmp_.string());
  pid_ = spawnProcess(argv, environmentWith(extra), work_, outFile_, errFile_);
  // A status left from an earlier child would make reap() return at once and report the new one as
  // ended.
  status_.reset();
  return pid_ > 0;
}

// waitpid hands out an exit status once, so it's kept in status_. The early return also avoids
// waiting for a pid that was already collected and may belong to another process.
void Server::reap(bool block) {
  if (pid_ <= 0 || status_) return;
  int st = 0;
  pid_t r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  // waitpid gives 0 while the child runs and -1 on an error; both leave status_ empty.
  if (r == pid_) status_ = decodeStatus(st);
}

bool Server::exitedEarly() {
  reap(false);
  return status_.has_value();
}

bool Server::waitListening(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (exitedEarly()) return false;
    // Both signs are needed: the line comes from this child's own output, and the connection shows
    // that the port accepts.
    if (out().find("Listening Port: 9999\n") != std::string::npos && connectsTo(AF_INET)) {
      // A process of another run holding the port would also accept: make sure ours stays.
      std::this_thread::sleep_for(50ms);
      return !exitedEarly();
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An empty result means the child was still running at the limit.
std::optional<int> Server::waitExit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!exitedEarly() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return status_;
}

// Asks with SIGTERM, allows five seconds, then kills and waits for the child so that no zombie
// stays. A repeated call finds no pid and no directory and does nothing more.
void Server::stop() {
  // A child already reaped gets no signal, as its pid may have been reused.
  if (pid_ > 0 && !exitedEarly()) {
    kill(pid_, SIGTERM);
    if (!waitExit(5s)) {
      kill(pid_, SIGKILL);
      reap(true);
    }
  }
  // status_ stays set, so waitExit still gives the exit code after a stop.
  pid_ = -1;
  // This deletes the output files too; out() and err() return "" from here on.
  if (!base_.empty()) {
    std::error_code ec;
    fs::remove_all(base_, ec);
    base_.clear();
  }
}

std::string Server::out() const { return base_.empty() ? "" : readFile(outFile_); }
std::string Server::err() const { return base_.empty() ? "" : readFile(errFile_); }

// Each try reads the whole output file again, so the predicate sees the text from the start and
// not just what is new.
bool Server::waitOut(const std::function<bool(const std::string&)>& pred,
                     std::chrono::milliseconds limit) const {
  return waitUntil([&] { return pred(out()); }, limit);
}

// ---------------------------------------------------------------------------------------------
// ServerTest

void ServerTest::SetUp() {
  // A failed assertion returns from SetUp at once, so started stays false and TearDown skips its
  // checks.
  ASSERT_TRUE(server.start()) << "the program did not come up; status "
                              << (server.exitStatus() ? std::to_string(*server.exitStatus())
                                                      : std::string("running"))
                              << "\nstdout:\n" << server.out() << "\nstderr:\n" << server.err();
  // The baseline that newOut() cuts off, so tests see only what their own requests caused.
  startup = server.out();
  started = true;
}

void ServerTest::TearDown() {
  if (!started) {
    server.stop();
    return;
  }
  if (server.exitedEarly())
    ADD_FAILURE() << "the program ended during the test with status " << *server.exitStatus();
  else
    EXPECT_EQ(server.err(), "") << "standard error";
  if (HasFailure()) {
    std::string out = server.out();
    // An output of 10000 bytes is shown as its first and last 2000.
    if (out.size() > 4000) out = out.substr(0, 2000) + "\n[...]\n" + out.substr(out.size() - 2000);
    std::cerr << "--- program stdout ---\n" << out << "\n--- program stderr ---\n"
              << server.err() << "\n---\n";
  }
  // Comes last because the checks and the dump above read files that this removes.
  server.stop();
}

std::string ServerTest::newOut() const {
  std::string out = server.out();
  // Output shorter than the baseline also differs here, so the substr below can't start past the
  // end. The marker makes a comparison in the test fail with a readable text.
  if (out.compare(0, startup.size(), startup) != 0) return "<start-up lines changed>" + out;
  return out.substr(startup.size());
}

std::string ServerTest::settledOut(std::size_t minBytes) const {
  // The result is dropped on purpose: if too little arrives in time, the caller's comparison of
  // the text shows it.
  server.waitOut([&](const std::string& o) { return o.size() >= startup.size() + minBytes; }, 5s);
  // Leaves time for surplus lines, which would go unnoticed if the text were taken as soon as it
  // is long enough.
  std::this_thread::sleep_for(100ms);
  return newOut();
}

std::vector<std::string> ServerTest::stored() const { return listDir(server.work()); }

// A directory that can't be read counts as empty too, since listDir gives no names for it.
bool ServerTest::tmpEmptyAgain(std::chrono::milliseconds limit) const {
  return waitUntil([&] { return listDir(server.tmp()).empty(); }, limit);
}

// ---------------------------------------------------------------------------------------------
// Responses

std::vector<std::string> Response::all(std::string_view name) const {
  std::vector<std::string> values;
  std::string want = lower(name);
  for (const auto& [n, v] : headers)
    if (lower(n) == want) values.push_back(v);
  return values;
}

// Gives the first value in order of arrival; a header that is absent and one that is empty both
// give "".
std::string Response::get(std::string_view name) const {
  auto v = all(name);
  return v.empty() ? std::string() : v.front();
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decodes a chunked body starting at buf[pos].
Parse parseChunked(std::string_view buf, std::size_t pos, std::string& body,
                   std::size_t& consumed) {
  // Each attempt decodes from the first chunk again, so what an incomplete attempt left must go.
  body.clear();
  for (;;) {
    auto eol = buf.find("\r\n", pos);
    if (eol == std::string_view::npos) return Parse::incomplete;
    std::string sizeText(buf.substr(pos, eol - pos));
    char* end = nullptr;
    // Parsing stops at the first character that is no hex digit, which skips a chunk extension
    // after ";". With pos 0, "5", CRLF, "hello", CRLF, "0", CRLF, CRLF gives "hello" and consumed
    // 15.
    unsigned long long n = std::strtoull(sizeText.c_str(), &end, 16);
    if (end == sizeText.c_str()) return Parse::bad;
    pos = eol + 2;
    if (n == 0) {
      // Trailer fields, then the empty line.
      for (;;) {
        auto e = buf.find("\r\n", pos);
        if (e == std::string_view::npos) return Parse::incomplete;
        bool empty = e == pos;
        pos = e + 2;
        if (empty) {
          consumed = pos;
          return Parse::complete;
        }
      }
    }
    // The 2 is for the CRLF that ends the chunk's data.
    if (buf.size() < pos + n + 2) return Parse::incomplete;
    body.append(buf.substr(pos, n));
    pos += n + 2;
  }
}

}  // namespace

// On incomplete, call again with the same bytes and more behind them; out and consumed are
// meaningful only on complete. The caller has to say whether the request was HEAD, because the
// response itself doesn't show it.
Parse parseResponse(std::string_view buf, bool head, bool eof, Response& out,
                    std::size_t& consumed) {
  auto end = buf.find("\r\n\r\n");
  // More than 8 MiB without an end of the headers is an error, so a reader doesn't gather bytes
  // endlessly.
  if (end == std::string_view::npos) return buf.size() > (8u << 20) ? Parse::bad : Parse::incomplete;
  // Keeps the CRLF of the last line, so each line in the block ends with one and the searches
  // below always find it.
  std::string_view block = buf.substr(0, end + 2);
  std::size_t bodyStart = end + 4;

  out = Response{};
  auto eol = block.find("\r\n");
  out.statusLine = std::string(block.substr(0, eol));
  // 12 is the length of "HTTP/1.1 200"; the status digits are at 9 to 11.
  if (out.statusLine.size() < 12 || out.statusLine.compare(0, 5, "HTTP/") != 0) return Parse::bad;
  out.status = std::atoi(out.statusLine.substr(9, 3).c_str());
  for (std::size_t pos = eol + 2; pos < block.size();) {
    auto e = block.find("\r\n", pos);
    std::string_view line = block.substr(pos, e - pos);
    pos = e + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return Parse::bad;
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trim(line.substr(colon + 1))));
  }

  // These responses may carry a Content-Length without a body; going by it would mean waiting for
  // bytes that never come.
  bool noBody = head || (out.status >= 100 && out.status < 200) || out.status == 204 ||
                out.status == 304;
  if (noBody) {
    consumed = bodyStart;
    return Parse::complete;
  }
  // Looked at before Content-Length because HTTP gives chunked coding precedence.
  if (lower(out.get("Transfer-Encoding")).find("chunked") != std::string::npos)
    return parseChunked(buf, bodyStart, out.body, consumed);
  if (out.count("Content-Length")) {
    std::size_t n = std::strtoull(out.get("Content-Length").c_str(), nullptr, 10);
    // Stays incomplete even at the end of the stream, so read() gives nullopt for a body that was
    // cut short.
    if (buf.size() < bodyStart + n) return Parse::incomplete;
    out.body = std::string(buf.substr(bodyStart, n));
    consumed = bodyStart + n;
    return Parse::complete;
  }
  // With neither header the body runs until the peer closes, so its end is known only then.
  if (!eof) return Parse::incomplete;
  out.body = std::string(buf.substr(bodyStart));
  consumed = buf.size();
  return Parse::complete;
}

// ---------------------------------------------------------------------------------------------
// Connection

Connection::Connection(Connection&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), eof_(o.eof_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
  // Without this test a self-move would close its own descriptor. The exchange below leaves the
  // source at -1, so just one object closes it.
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    eof_ = o.eof_;
  }
  return *this;
}

Connection::~Connection() { close(); }

// The object can be used again: the old connection and its unread bytes are dropped first.
bool Connection::open(bool ipv6) {
  close();
  buf_.clear();
  eof_ = false;
  int family = ipv6 ? AF_INET6 : AF_INET;
  fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    close();
    return false;
  }
  // Small pieces go out at once instead of being held back to be joined with later ones.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

// Returns how many bytes the kernel took, which may be fewer than given. 0 can mean a full send
// buffer as well as a broken connection; sendWhileReading tells them apart.
std::size_t Connection::sendSome(std::string_view bytes, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    pollfd p{fd_, POLLOUT, 0};
    int r = poll(&p, 1, remainingMs(deadline));
    if (r <= 0) break;
    if (p.revents & (POLLERR | POLLHUP)) break;
    // MSG_DONTWAIT leaves all waiting to poll, so the limit holds. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

bool Connection::send(std::string_view bytes) { return sendSome(bytes, 60s) == bytes.size(); }

// Makes one receive and returns true only if it added bytes. After false, eof_ tells the end of
// the stream from a timeout or an interruption.
bool Connection::fill(Clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  int r = poll(&p, 1, remainingMs(deadline));
  if (r <= 0) return false;
  char chunk[65536];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n > 0) {
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Errors such as a reset connection count as the end of the stream as well.
  if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
  return false;
}

std::optional<Response> Connection::read(bool head, bool skipInterim,
                                         std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    Response r;
    std::size_t consumed = 0;
    Parse p = parseResponse(buf_, head, eof_, r, consumed);
    if (p == Parse::bad) return std::nullopt;
    if (p == Parse::complete) {
      // Bytes behind this response stay in the buffer for the next read, as with pipelined
      // requests.
      buf_.erase(0, consumed);
      if (skipInterim && r.status >= 100 && r.status < 200) continue;
      return r;
    }
    if (eof_) return std::nullopt;
    // When fill() has just met the end of the stream, the loop goes round once more, because that
    // end can complete a body without a stated length.
    if (!fill(deadline) && !eof_) return std::nullopt;
  }
}

// For peers that answer before they have taken the whole body: sending everything first could
// leave both sides waiting. The sender thread uses fd_ but not buf_ or eof_, which belong to the
// reading side, so no lock is needed as long as nobody closes the connection meanwhile.
std::optional<Response> Connection::sendWhileReading(std::string_view bytes, bool head,
                                                     std::chrono::milliseconds limit) {
  // The sender goes on until all is sent, the peer refuses more, or the limit.
  std::thread sender([&] {
    auto deadline = Clock::now() + limit;
    std::size_t sent = 0;
    while (sent < bytes.size() && Clock::now() < deadline) {
      // Short turns bring the loop back to its deadline and to the check for a closed connection.
      std::size_t n = sendSome(bytes.substr(sent, 64 * 1024), 50ms);
      if (n == 0) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) break;
      }
      sent += n;
    }
  });
  auto r = read(head, true, limit);
  // The thread refers to locals of this call, and destroying a thread that wasn't joined ends the
  // process.
  sender.join();
  return r;
}

// Gathers whatever still arrives until the end of the stream; extra then shows bytes that no
// read() has taken.
bool Connection::closedByPeer(std::chrono::milliseconds limit, std::string* extra) {
  auto deadline = Clock::now() + limit;
  while (!eof_ && Clock::now() < deadline) fill(deadline);
  if (extra) *extra = buf_;
  return eof_;
}

// Tells the peer that no more will be sent, while its answer can still be read.
void Connection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// The buffer and eof_ are left alone, so a response already received can still be read.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Sends everything before it reads, so a peer that refuses part of the request gives nullopt even
// if it answered; sendWhileReading covers that case.
std::optional<Response> exchange(std::string_view request, bool head, bool ipv6) {
  Connection c;
  if (!c.open(ipv6) || !c.send(request)) return std::nullopt;
  return c.read(head);
}

// ---------------------------------------------------------------------------------------------
// Request bodies

std::string filePart(std::string_view name, std::string_view filename, std::string_view content,
                     std::string_view contentType) {
  // Names go in unescaped, so a quote in one ends the value early.
  std::vector<std::string> lines{"Content-Disposition: form-data; name=\"" + std::string(name) +
                                 "\"; filename=\"" + std::string(filename) + "\""};
  if (!contentType.empty()) lines.push_back("Content-Type: " + std::string(contentType));
  return rawPart(lines, content);
}

std::string rawPart(const std::vector<std::string>& headerLines, std::string_view content) {
  std::string p;
  for (const auto& l : headerLines) p += l + "\r\n";
  // The empty line is needed even without headers. The CRLF after the content is left to
  // multipart(), as it belongs to the next delimiter.
  p += "\r\n";
  p += content;
  return p;
}

std::string multipart(const std::vector<std::string>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--";
    body += boundary;
    body += "\r\n";
    body += p;
    body += "\r\n";
  }
  // The closing delimiter has two more dashes. Without parts it is the whole body.
  body += "--";
  body += boundary;
  body += "--\r\n";
  return body;
}

std::string post(std::string_view target, std::string_view contentType, std::string_view body,
                 std::string_view extraHeaders) {
  std::string r = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n";
  if (!contentType.empty()) r += "Content-Type: " + std::string(contentType) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Must be complete lines that each end in CRLF, because the empty line that closes the headers
  // follows directly.
  r += extraHeaders;
  r += "\r\n";
  r += body;
  return r;
}

std::string postForm(std::string_view target, std::string_view body) {
  return post(target, "multipart/form-data; boundary=" + std::string(boundary), body);
}

// ---------------------------------------------------------------------------------------------
// curl

CurlResult curl(const std::vector<std::string>& args, int maxSeconds) {
  CurlResult result;
  // -q first: no curlrc; no proxy for loopback.
  std::vector<std::string> argv{"/usr/bin/curl", "-q", "-s", "--noproxy", "*", "--max-time",
                                std::to_string(maxSeconds)};
  argv.insert(argv.end(), args.begin(), args.end());
  fs::path outPath = Scratch::get().fresh("curl-out-");
  pid_t pid = spawnProcess(argv, environmentWith({}), {}, outPath, "/dev/null");
  if (pid <= 0) return result;
  // Curl ends itself after maxSeconds; the 15 seconds on top mean the kill strikes only when that
  // didn't work, and the status is then 137.
  auto deadline = Clock::now() + std::chrono::seconds(maxSeconds + 15);
  int st = 0;
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  result.exitStatus = decodeStatus(st);
  result.out = readFile(outPath);
  std::error_code ec;
  fs::remove(outPath, ec);
  return result;
}

std::optional<Response> curlUpload(const std::vector<Upload>& files, std::string_view target) {
  // "-i" puts the headers in front of the body, so parseResponse can read the output.
  // "--path-as-is" stops curl from resolving ".." in the target before it is sent.
  std::vector<std::string> args{"-i", "--path-as-is"};
  for (const auto& f : files) {
    std::string field = "userfile=@" + f.path.string();
    if (!f.filename.empty()) field += ";filename=\"" + f.filename + "\"";
    args.push_back("-F");
    args.push_back(field);
  }
  args.push_back("http://127.0.0.1:9999" + std::string(target));
  CurlResult c = curl(args);
  if (c.exitStatus != 0) return std::nullopt;
  std::string_view rest = c.out;
  for (;;) {
    Response r;
    std::size_t consumed = 0;
    if (parseResponse(rest, false, true, r, consumed) != Parse::complete) return std::nullopt;
    rest.remove_prefix(consumed);
    // Interim responses such as 100 are printed ahead of the final one and are skipped here.
    if (r.status >= 200) return r;
  }
}

// ---------------------------------------------------------------------------------------------
// Files and texts

std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  PatternGen(seed).fill(s.data(), size);
  return s;
}

void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Works in pieces of 1 MiB, so 2.5 MiB takes three writes. The bytes equal those of pattern() for
// the same size and seed.
fs::path makeFile(const fs::path& path, std::size_t size, std::uint32_t seed) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  PatternGen gen(seed);
  std::string chunk(1 << 20, '\0');
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, chunk.size());
    gen.fill(chunk.data(), n);
    f.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

// A file that can't be opened reads as "", the same as an empty one.
std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool hasPattern(const fs::path& path, std::size_t size, std::uint32_t seed) {
  std::error_code ec;
  // symlink_status doesn't follow links, so a link to a right file is refused. A failed file_size
  // gives the largest value, which differs from any real size.
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) != size)
    return false;
  std::ifstream f(path, std::ios::binary);
  PatternGen gen(seed);
  std::string want(1 << 20, '\0'), got(1 << 20, '\0');
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, want.size());
    gen.fill(want.data(), n);
    if (!f.read(got.data(), static_cast<std::streamsize>(n))) return false;
    if (std::memcmp(want.data(), got.data(), n) != 0) return false;
    left -= n;
  }
  return true;
}

fs::path sharedFile(std::size_t size, std::uint32_t seed) { return Scratch::get().file(size, seed); }

std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms don't throw: a missing directory gives an empty list, and an error on the
  // way ends it early.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // Directory order is unspecified; sorting lets tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

std::string countLine(std::size_t n) { return "总文件数：" + std::to_string(n) + " 个文件"; }

::testing::AssertionResult reportLines(std::string_view text, const std::vector<Line>& lines) {
  // Static, so the expression is compiled once. It checks ranges field by field: hour 24 fails,
  // but day 31 passes in any month.
  static const std::regex stamp(
      R"(\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01]) ([01]\d|2[0-3]):[0-5]\d:[0-5]\d)");
  std::string_view rest = text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto eol = rest.find('\n');
    if (eol == std::string_view::npos)
      return ::testing::AssertionFailure()
             << "line " << i << " missing or without LF in:\n" << text;
    std::string_view line = rest.substr(0, eol);
    rest.remove_prefix(eol + 1);
    std::string want = " NO.: " + std::to_string(lines[i].position) +
                       " Size: " + std::to_string(lines[i].kb) + " KB Name：" + lines[i].name;
    // A stamp has 19 characters: 10 of date, a space and 8 of time. The length is tested first
    // because substr(19) throws on a shorter line.
    if (line.size() < 19 || !std::regex_match(std::string(line.substr(0, 19)), stamp) ||
        line.substr(19) != want)
      return ::testing::AssertionFailure()
             << "line " << i << " is \"" << line << "\", want \"<stamp>" << want << "\"";
  }
  // Surplus output is a failure too, so the text must hold exactly the given lines in their order.
  if (!rest.empty())
    return ::testing::AssertionFailure() << "after the report lines: \"" << rest << "\"";
  return ::testing::AssertionSuccess();
}

}  // namespace e2e

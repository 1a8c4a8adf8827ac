#pragma once
// Runs the real program on port 9999 in a private working directory and talks to it over
// loopback sockets and curl. Every wait here is bounded.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr unsigned short port = 9999;
inline constexpr auto defaultWait = 10s;

// Polls pred until it holds or limit passes.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = defaultWait);

// ---------------------------------------------------------------------------------------------
// The program under test.

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Makes fresh folders and starts the program in them. extraEnv entries ("NAME=value")
  // replace or add environment variables; TMPDIR is always the private folder.
  bool spawn(const std::vector<std::string>& args = {},
             const std::vector<std::string>& extraEnv = {});
  // Waits until 127.0.0.1:9999 accepts and the port line is out, the process still running.
  bool waitListening(std::chrono::milliseconds limit = defaultWait);
  bool start(const std::vector<std::string>& args = {},
             const std::vector<std::string>& extraEnv = {}) {
    return spawn(args, extraEnv) && waitListening();
  }

  // The exit status (or 128 + signal) once the process has ended by itself within limit.
  std::optional<int> waitExit(std::chrono::milliseconds limit);
  // Whether the process has ended without being told to; its status then in exitStatus().
  bool exitedEarly();
  std::optional<int> exitStatus() const { return status_; }
  // SIGTERM, a bounded wait, then SIGKILL. Removes the folders.
  void stop();

  std::string out() const;
  std::string err() const;
  // Waits until standard output satisfies pred.
  bool waitOut(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds limit = defaultWait) const;

  const fs::path& base() const { return base_; }   // holds the others; not seen by the program
  const fs::path& work() const { return work_; }   // the program's working directory
  const fs::path& tmp() const { return tmp_; }     // the program's TMPDIR
  pid_t pid() const { return pid_; }

 private:
  void reap(bool block);
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path base_, work_, tmp_, outFile_, errFile_;
};

// Each test gets its own running program; TearDown checks it neither died nor wrote to stderr.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Standard output written after the start-up lines.
  std::string newOut() const;
  // Waits until at least minBytes of new output are there, then a moment longer so that a
  // stray extra text would show too.
  std::string settledOut(std::size_t minBytes = 0) const;
  // The working directory's entries, sorted.
  std::vector<std::string> stored() const;
  // Waits until the program's TMPDIR is empty again (temporary files go after the answer).
  bool tmpEmptyAgain(std::chrono::milliseconds limit = 5s) const;

  Server server;
  std::string startup;  // stdout once listening
  bool started = false;
};

// ---------------------------------------------------------------------------------------------
// HTTP over raw sockets.

struct Response {
  std::string statusLine;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Values of a header field, name compared without letter case.
  std::vector<std::string> all(std::string_view name) const;
  std::size_t count(std::string_view name) const { return all(name).size(); }
  std::string get(std::string_view name) const;  // the first value, or ""
};

enum class Parse { complete, incomplete, bad };

// Parses one response at the start of buf. A body without framing runs to the end of buf and
// is complete only when eof. consumed receives the bytes taken.
Parse parseResponse(std::string_view buf, bool head, bool eof, Response& out,
                    std::size_t& consumed);

// One TCP connection to the program.
class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  // To 127.0.0.1 (or ::1 with ipv6) port 9999.
  bool open(bool ipv6 = false);
  bool isOpen() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Sends bytes while the peer may stop reading: a blocked send ends at the deadline or when
  // the peer closes. Gives the count sent.
  std::size_t sendSome(std::string_view bytes, std::chrono::milliseconds limit);
  // Reads one response; 1xx interim answers are skipped when skipInterim.
  std::optional<Response> read(bool head = false, bool skipInterim = true,
                               std::chrono::milliseconds limit = defaultWait);
  // Sends bytes on a second thread while reading one response, for requests the program
  // answers before it has taken all of them.
  std::optional<Response> sendWhileReading(std::string_view bytes, bool head = false,
                                           std::chrono::milliseconds limit = defaultWait);
  // Whether the peer closes (EOF or reset) within limit with no further bytes; extra
  // receives anything that came before the close.
  bool closedByPeer(std::chrono::milliseconds limit = defaultWait, std::string* extra = nullptr);
  void shutdownWrite();
  void close();
  int fd() const { return fd_; }

 private:
  // Reads more into buf_; false on EOF, error or deadline.
  bool fill(Clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

// Opens a connection, sends request, reads one response.
std::optional<Response> exchange(std::string_view request, bool head = false,
                                 bool ipv6 = false);

// ---------------------------------------------------------------------------------------------
// Request bodies.

inline constexpr std::string_view boundary = "e2e-Boundary-7a1f";

// A part of field name with a quoted filename and a Content-Type.
std::string filePart(std::string_view name, std::string_view filename, std::string_view content,
                     std::string_view contentType = "application/octet-stream");
// A part with the given header lines (each without its CRLF).
std::string rawPart(const std::vector<std::string>& headerLines, std::string_view content);
// The parts framed by boundary, with the closing boundary line.
std::string multipart(const std::vector<std::string>& parts);
// A POST with Host, Content-Type and Content-Length.
std::string post(std::string_view target, std::string_view contentType, std::string_view body,
                 std::string_view extraHeaders = "");
std::string postForm(std::string_view target, std::string_view body);

// ---------------------------------------------------------------------------------------------
// curl.

struct CurlResult {
  int exitStatus = -1;  // 128 + signal when killed
  std::string out;
};

// Runs /usr/bin/curl -s --max-time <seconds> with args.
CurlResult curl(const std::vector<std::string>& args, int maxSeconds = 60);

struct Upload {
  fs::path path;
  std::string filename;  // empty: curl takes the path's last element
};

// curl -i -F userfile=@path;filename=... for each upload; the answer parsed.
std::optional<Response> curlUpload(const std::vector<Upload>& files,
                                   std::string_view target = "/upload");

// ---------------------------------------------------------------------------------------------
// Files and texts.

// size pseudo-random bytes fixed by seed (any byte value, CR LF included).
std::string pattern(std::size_t size, std::uint32_t seed);
void writeFile(const fs::path& path, std::string_view content);
fs::path makeFile(const fs::path& path, std::size_t size, std::uint32_t seed);
std::string readFile(const fs::path& path);
// Whether path holds exactly pattern(size, seed), read in pieces.
bool hasPattern(const fs::path& path, std::size_t size, std::uint32_t seed);
// A pattern file shared by the tests of this process, made on first use.
fs::path sharedFile(std::size_t size, std::uint32_t seed);

std::vector<std::string> listDir(const fs::path& dir);

// "总文件数：N 个文件"
std::string countLine(std::size_t n);
inline const std::string uploadFault = "文件上传异常\n";

struct Line {
  std::size_t position;
  std::int64_t kb;
  std::string name;
};
// Whether text is exactly the report lines, each with a well-formed local time stamp.
::testing::AssertionResult reportLines(std::string_view text, const std::vector<Line>& lines);

}  // namespace e2e

// vantrel: turns this machine into a file-upload point for the local network.
#include <cstdint>
#include <string>
#include <string_view>

#include "form/form.hpp"
#include "limits.hpp"
#include "os/build_rules.hpp"
#include "os/console.hpp"
#include "os/files.hpp"
#include "os/interfaces.hpp"
#include "os/local_time.hpp"
#include "os/name_lock.hpp"
#include "os/process.hpp"
#include "server/offload.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "vantrel/recovery.hpp"
#include "vantrel/report.hpp"
#include "vantrel/stored_name.hpp"

using boost::asio::awaitable;
using server::Request;
using server::ResponseWriter;

namespace {

constexpr std::string_view formPage =
    "<!DOCTYPE html><meta charset=\"utf-8\" />\n"
    "<form id=\"uploadForm\" enctype=\"multipart/form-data\" action=\"/upload\" method=\"POST\">\n"
    "<input type=\"file\" id=\"file1\" name=\"userfile\" multiple /><input type=\"submit\" value=\"上传\">\n"
    "</form>";
// Counts bytes, not characters: the two Chinese characters take six in UTF-8. An edit that changes
// the length, or another encoding, stops the build.
static_assert(formPage.size() == 225);

// What one entry of an upload left for its report lines.
struct Stored {
  // Stays false unless the target's size was read; UploadServer turns false into a fault.
  bool hasSize = false;
  std::int64_t size = 0;
};

// Opens the part's content, creates its target and copies the one into the other. Blocking:
// runs off the I/O threads.
Stored storeEntry(const form::FilePart& part, vantrel::Releases& releases) {
  os::PathError openError;
  // The reference stays valid when the target is added below, and the later entry means the target
  // is closed before the content is released.
  auto& content = releases.add(form::openContent(part, openError));
  // A failed open is only printed here; the name check and the creation of the target still
  // follow.
  if (openError) os::println(openError.text());

  Stored stored;
  std::error_code ec;
  auto name = vantrel::storedName(part.filename, os::nativeRules);
  if (!name) {
    releases.add(os::File{});
    return stored;
  }
  // Held from creation through the status, so concurrent uploads of one name never mix.
  os::NameLock lock(*name);
  auto& target = releases.add(os::createTarget(*name, ec));
  if (!target.isOpen()) return stored;
  content.copyTo(target, ec);
  // Read from the target's handle after the copy, so the report shows the file's size, not one
  // claimed by the client.
  stored.hasSize = os::fileSize(target, stored.size, ec);
  return stored;
}

}  // namespace

awaitable<void> indexHandle(ResponseWriter& w, Request&) {
  co_await vantrel::guarded("获取页面失败", [&](vantrel::Releases&) -> awaitable<void> {
    w.header().add("Content-Type", "text/html");
    w.writeHeader(200);
    server::writeStatic(w, formPage);
    co_return;
  });
}

awaitable<void> UploadServer(ResponseWriter& w, Request& r) {
  // The lambda's reference captures hold because this coroutine stays suspended, with its frame
  // alive, until guarded() ends. One Releases serves the whole upload, so the files of all parts
  // stay open until the end.
  co_await vantrel::guarded("文件上传异常", [&](vantrel::Releases& releases) -> awaitable<void> {
    if (r.method != "POST") {
      co_await indexHandle(w, r);
      co_return;
    }
    co_await r.parseMultipartForm(limits::uploadMemoryBudget);
    const form::Form* form = r.multipartForm();
    if (!form) co_return;

    const auto& parts = form->filesOf("userfile");
    os::out(vantrel::countLine(parts.size()));
    for (std::size_t i = 0; i < parts.size(); ++i) {
      Stored stored;
      // Each part is awaited before the next starts, so stored and releases are used by one thread
      // at a time and the lines keep the form's order.
      co_await server::offload([&] { stored = storeEntry(parts[i], releases); });
      std::string stamp = os::timeStamp();
      // The fault ends the loop: if part 1 of three fails, the line for part 0 is already written
      // and part 2 is never stored.
      if (!stored.hasSize) throw vantrel::Fault{};
      w.write(vantrel::reportLine(stamp, i, stored.size, parts[i].filename));
      // Positions count from 0. The console line takes its own time stamp, which may be a second
      // later than the one in the response.
      os::out(vantrel::consoleReportLine(os::timeStamp(), i, stored.size, parts[i].filename));
    }
  });
}

int main() {
  // Uploads hold up to two open files per part until the request ends, so 100 parts may need 200
  // at once.
  os::raiseOpenFileLimit();
  os::returnLargeBlocksToSystem();

  std::string listingError;
  auto entries = os::interfaceAddresses(listingError);
  // Without the address list the program exits with status 1 before it opens the port.
  if (!listingError.empty()) {
    os::err("Oops:" + listingError);
    os::exitProcess(1);
  }
  for (const auto& line : os::addressLines(entries)) os::out(line);
  os::println("Listening Port: " + std::to_string(limits::port));

  server::Router& router = server::defaultRouter();
  router.handle("/", indexHandle);
  router.handle("/upload", UploadServer);
  // The routes are registered before this call. Any return from it is logged as a failure.
  std::string failure = server::listenAndServe(limits::port, router);
  os::logFatal("ListenAndServe: " + failure);
}

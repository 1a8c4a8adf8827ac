#pragma once
// The recovery step: a fault anywhere in a handler's work ends that request with one fixed
// console line, after every resource the handler opened has been released, newest first.
#include <boost/asio/awaitable.hpp>
#include <deque>
#include <string_view>
#include <utility>
#include <variant>

#include "form/form.hpp"
#include "os/console.hpp"
#include "os/files.hpp"

namespace vantrel {

// What a handler opened, released newest first when the handler ends, however it ends.
class Releases {
 public:
  using Item = std::variant<form::ContentStream, os::File>;

  Releases() = default;
  Releases(const Releases&) = delete;
  Releases& operator=(const Releases&) = delete;
  ~Releases() {
    // Explicitly from the back: the order of destruction of container elements is not ours.
    while (!items_.empty()) {
      std::visit([](auto& x) { release(x); }, items_.back());
      items_.pop_back();
    }
  }

  // Registers a resource at the moment it is opened, also when opening failed.
  template <class T>
  T& add(T&& resource) {
    return std::get<std::decay_t<T>>(items_.emplace_back(std::forward<T>(resource)));
  }

 private:
  static void release(form::ContentStream& s) noexcept { s.release(); }
  static void release(os::File& f) noexcept { f.close(); }
  std::deque<Item> items_;  // a deque keeps references stable as items are added
};

// The fault a handler raises itself when its work can't go on.
struct Fault {};

// Runs body(releases) under a recovery step with the given line: on a fault the releases run,
// then the line is printed, and the handler returns as after a normal end.
template <class Body>
boost::asio::awaitable<void> guarded(std::string_view line, Body body) {
  try {
    Releases releases;
    co_await body(releases);
  } catch (...) {
    os::println(line);
  }
}

}  // namespace vantrel

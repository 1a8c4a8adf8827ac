/*
 * Keeps one entry per pattern, so a repeated registration replaces the handler, and finds matches
 * by scanning them all; entries_ has no lock, so patterns must not be added while another thread
 * matches.
 */
#include "server/router.hpp"

#include <utility>

namespace server {

void Router::handle(std::string pattern, Handler h) {
  for (Entry& e : entries_) {
    if (e.pattern == pattern) {
      e.handler = h;
      return;
    }
  }
  entries_.push_back({std::move(pattern), h});
}

Handler Router::match(std::string_view path) const {
  const Entry* best = nullptr;
  for (const Entry& e : entries_) {
    const std::string_view p = e.pattern;
    const bool subtree = !p.empty() && p.back() == '/';
    const bool hit = subtree ? path.starts_with(p) : path == p;
    // With "/a/" and "/a/b/", the path "/a/b/c" takes the second.
    if (hit && (best == nullptr || p.size() > best->pattern.size())) best = &e;
  }
  return best ? best->handler : nullptr;
}

Router& defaultRouter() {
  static Router router;
  return router;
}

}  // namespace server

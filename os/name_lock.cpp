#include "os/name_lock.hpp"

#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace os {
namespace {

struct Slot {
  std::condition_variable freed;
  bool held = false;
  int waiters = 0;
};

struct Registry {
  std::mutex m;
  // Node-based: a slot stays where it is while others are added or removed.
  std::unordered_map<std::string, Slot> slots;
};

// Never destroyed: a thread may still release a name while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

NameLock::NameLock(std::string_view name) : name_(name) {
  Registry& r = registry();
  std::unique_lock lock(r.m);
  Slot& s = r.slots[name_];
  ++s.waiters;
  s.freed.wait(lock, [&] { return !s.held; });
  --s.waiters;
  s.held = true;
}

NameLock::~NameLock() {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.slots.find(name_);
  if (it == r.slots.end()) return;
  it->second.held = false;
  if (it->second.waiters == 0)
    r.slots.erase(it);
  else
    it->second.freed.notify_one();
}

}  // namespace os

// What the hooks tests share: a logger whose events can be waited for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "logbuf/buffer.h"
#include "logbuf/console.h"

namespace varuzozor::hooks::testing {

struct Events {
  std::shared_ptr<logbuf::Buffer> buf = logbuf::New(5000);
  base::Logger log{buf->Handler(logbuf::NewJsonHandler(logbuf::DiscardSink()))};

  std::vector<logbuf::Entry> Named(const std::string& name) {
    std::vector<logbuf::Entry> out;
    for (auto& e : buf->After(0, 5000)) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  // Waits for the n-th event of that name (from 1).
  std::optional<logbuf::Entry> Wait(const std::string& name, std::size_t n = 1,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto got = Named(name);
      if (got.size() >= n) return got[n - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

inline std::string Text(const logbuf::Entry& e, const std::string& key) {
  const logbuf::Value* v = e.attrs.Find(key);
  return v ? v->ToString() : std::string("<none>");
}

inline logbuf::Entry MakeEntry(std::string event, logbuf::Attrs attrs = {}, uint64_t id = 1) {
  logbuf::Entry e;
  e.id = id;
  e.time = base::LocalTimestamp(std::chrono::system_clock::now());
  e.level = "INFO";
  e.event = std::move(event);
  e.attrs = std::move(attrs);
  return e;
}

}  // namespace varuzozor::hooks::testing

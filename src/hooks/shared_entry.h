// The event handed to the consumers of the notification: copied once, and
// only when the first consumer wants to keep it.
// Uses: logbuf. Thread safety: one SharedEntry lives on the notifying thread.
#pragma once

#include <memory>

#include "logbuf/entry.h"

namespace varuzozor::hooks {

class SharedEntry {
 public:
  explicit SharedEntry(const logbuf::Entry& entry) : entry_(entry) {}
  const logbuf::Entry& entry() const { return entry_; }
  // The kept copy, made on first use.
  const std::shared_ptr<const logbuf::Entry>& Get() {
    if (!kept_) kept_ = std::make_shared<const logbuf::Entry>(entry_);
    return kept_;
  }

 private:
  const logbuf::Entry& entry_;
  std::shared_ptr<const logbuf::Entry> kept_;
};

}  // namespace varuzozor::hooks

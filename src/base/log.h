// The structured logger every module receives.
//
// Owns: the record and attribute types and the Handler interface; the activity
// log (logbuf) provides the real handlers. A record is a level, an event name
// (snake_case) and ordered, typed attributes. Attribute keys and text values
// are views: a Handler that keeps a record must copy what it keeps.
// Uses: nothing of ours. Thread safety: Logger is immutable and may be shared;
// handlers must accept calls from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/timefmt.h"

namespace varuzozor::base {

enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// A typed attribute value: text, signed or unsigned 64-bit integer, or bool.
class AttrValue {
 public:
  enum class Kind : unsigned char { kString, kInt, kUint, kBool };

  AttrValue() : kind_(Kind::kString) {}
  AttrValue(std::string_view s) : kind_(Kind::kString), s_(s) {}   // NOLINT
  AttrValue(const std::string& s) : kind_(Kind::kString), s_(s) {}  // NOLINT
  AttrValue(const char* s) : kind_(Kind::kString), s_(s) {}         // NOLINT
  AttrValue(bool b) : kind_(Kind::kBool), b_(b) {}                  // NOLINT
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  AttrValue(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = v;
    } else {
      kind_ = Kind::kUint;
      u_ = v;
    }
  }

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  bool bool_value() const { return b_; }
  // The value as text: decimal for integers, "true"/"false" for booleans.
  std::string ToString() const;

 private:
  Kind kind_;
  std::string_view s_;
  union {
    int64_t i_ = 0;
    uint64_t u_;
    bool b_;
  };
};

struct Attr {
  std::string_view key;
  AttrValue value;
};

struct Record {
  SysTime time;
  Level level;
  std::string_view event;
  std::span<const Attr> attrs;  // context attributes first, then the call's own
};

// Where records go. Implementations: the activity log's buffer handler and the
// console handlers (logbuf), and the discarding handler below.
class Handler {
 public:
  virtual ~Handler() = default;
  // Whether a record of this level would be used at all; checked before the
  // record is built, so unwanted records cost next to nothing.
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Record& record) = 0;
  // A handler that adds these attributes in front of every record's own.
  virtual std::shared_ptr<Handler> WithAttrs(std::span<const Attr> attrs) const = 0;
};

// Keeps a copy of attributes for handlers that carry context.
class OwnedAttrs {
 public:
  OwnedAttrs() = default;
  OwnedAttrs(const OwnedAttrs& other) { Append(other.view()); }
  OwnedAttrs& operator=(const OwnedAttrs&) = delete;
  void Append(std::span<const Attr> attrs);
  std::span<const Attr> view() const { return attrs_; }

 private:
  std::vector<std::unique_ptr<std::string>> storage_;  // stable addresses for the views
  std::vector<Attr> attrs_;
};

class Logger {
 public:
  // A logger that drops everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  void Info(std::string_view event, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, event, attrs);
  }
  void Warn(std::string_view event, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, event, attrs);
  }
  void Error(std::string_view event, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, event, attrs);
  }
  void Log(Level level, std::string_view event, std::span<const Attr> attrs) const {
    if (!handler_->Enabled(level)) return;
    handler_->Handle(Record{std::chrono::system_clock::now(), level, event, attrs});
  }
  bool Enabled(Level level) const { return handler_->Enabled(level); }
  // A logger whose records all carry these attributes first.
  Logger With(std::initializer_list<Attr> attrs) const {
    return Logger(handler_->WithAttrs(std::span<const Attr>(attrs.begin(), attrs.size())));
  }
  const std::shared_ptr<Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<Handler> handler_;
};

}  // namespace varuzozor::base

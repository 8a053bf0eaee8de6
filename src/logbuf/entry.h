// The activity log's record: one numbered event, and its JSON form.
//
// Owns: Entry (id, time, level, event name, attributes), the attribute value
// type that also holds numbers read back from files as their exact decimal
// text, the JSON encoding shared by the event files, webhook bodies, event
// commands and the log API, and the decoder for event-file lines.
// Uses: base (timestamps, log attribute values, JSON string escaping).
// Thread safety: plain values; distinct objects may be used from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "base/timefmt.h"

namespace varuzozor::logbuf {

// One attribute value of an entry, owning its text.
class Value {
 public:
  enum class Kind : unsigned char {
    kString,
    kInt,
    kUint,
    kBool,
    kNumber,  // a number read back from a file, kept as its exact decimal text
    kJson,    // null, a list or an object read back from a file, as compact JSON text
  };

  Value() = default;  // the empty text
  static Value String(std::string s) { return Value(Kind::kString, std::move(s), 0); }
  static Value Int(int64_t v) { return Value(Kind::kInt, {}, static_cast<uint64_t>(v)); }
  static Value Uint(uint64_t v) { return Value(Kind::kUint, {}, v); }
  static Value Bool(bool v) { return Value(Kind::kBool, {}, v ? 1 : 0); }
  // `text` must be a JSON number; it is written back exactly as given.
  static Value Number(std::string text) { return Value(Kind::kNumber, std::move(text), 0); }
  // `text` must be compact JSON (null, a list or an object); written back as given.
  static Value Json(std::string text) { return Value(Kind::kJson, std::move(text), 0); }
  // A copy of a logged attribute value.
  static Value From(const base::AttrValue& v);

  Kind kind() const { return kind_; }
  // The text of a kString, kNumber or kJson value; empty for the others.
  const std::string& text() const { return text_; }
  int64_t int_value() const { return static_cast<int64_t>(bits_); }
  uint64_t uint_value() const { return bits_; }
  bool bool_value() const { return bits_ != 0; }

  // The plain text form: text as it is, numbers in decimal, "true"/"false",
  // JSON values as their JSON text.
  std::string ToString() const;
  // The value as a whole number: integers as they are, number texts with any
  // fraction cut off towards zero; nothing for other kinds or out of range.
  std::optional<int64_t> AsInt64() const;
  std::optional<uint64_t> AsUint64() const;
  // Appends the JSON form.
  void AppendJson(std::string& out) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Value(Kind kind, std::string text, uint64_t bits)
      : kind_(kind), text_(std::move(text)), bits_(bits) {}

  Kind kind_ = Kind::kString;
  std::string text_;
  uint64_t bits_ = 0;  // kInt (two's complement), kUint, kBool (0 or 1)
};

struct Attr {
  std::string key;
  Value value;
  friend bool operator==(const Attr&, const Attr&) = default;
};

// An entry's attributes: one value per key, kept in ascending byte order of
// the keys, which is also their JSON order.
class Attrs {
 public:
  using const_iterator = std::vector<Attr>::const_iterator;

  Attrs() = default;
  Attrs(std::initializer_list<Attr> attrs) {
    for (const Attr& a : attrs) Set(a.key, a.value);
  }

  // The value under `key`, or null.
  const Value* Find(std::string_view key) const;
  // Stores `value` under `key`, replacing an earlier value of that key.
  void Set(std::string_view key, Value value);
  // Removes `key`; false when it was not there.
  bool Erase(std::string_view key);

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  friend bool operator==(const Attrs&, const Attrs&) = default;

 private:
  std::vector<Attr> items_;
};

struct Entry {
  uint64_t id = 0;       // given by the buffer; 1 for the first entry ever
  base::Timestamp time;  // when it was logged, with the local UTC offset of that moment
  std::string level;     // "INFO", "WARN", "ERROR" ("DEBUG" never reaches the buffer)
  std::string event;     // the event name, e.g. "login_failed"
  Attrs attrs;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Appends the JSON form: keys id, time, level, event, attrs in that order,
// attrs omitted when empty, "<", ">" and "&" escaped as \u003c, \u003e, \u0026.
void AppendJson(std::string& out, const Entry& entry);
std::string ToJson(const Entry& entry);

// Decodes the JSON form (one event-file line). Numbers inside attrs keep their
// exact text; unknown keys are ignored; a missing field stays at its zero value.
base::Result<Entry> ParseEntry(std::string_view json);

namespace internal {
// Appends the JSON form without its opening `{"id":N`, so that the event files
// can encode an entry before the buffer has numbered it.
void AppendJsonAfterId(std::string& out, const Entry& entry);
}  // namespace internal

}  // namespace varuzozor::logbuf

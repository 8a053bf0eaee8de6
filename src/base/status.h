// Status and Result: errors as values.
//
// Owns: the error representation every module returns. A Status is OK or a
// chain of frames; each frame has the full message at its level, an optional
// sentinel and the frame it wraps. Sentinels are compared by address, so
// Is(status, kErrSomething) holds through any number of Wrap calls.
// Uses: nothing of ours. Thread safety: Status is immutable and cheap to copy;
// copies may be shared between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varuzozor::base {

// A named error that callers recognise by identity. Define once, as
// `inline const Sentinel kErrFoo{"foo"};`, and compare with Is().
class Sentinel {
 public:
  explicit constexpr Sentinel(std::string_view message) : message_(message) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  std::string_view message() const { return message_; }

 private:
  std::string_view message_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // OK

  bool ok() const { return rep_ == nullptr; }
  // The whole message ("context: cause"); empty when OK.
  const std::string& message() const;
  // The wrapped status, or OK.
  Status cause() const;
  explicit operator bool() const = delete;  // say ok() explicitly

 private:
  struct Rep {
    std::string message;
    const Sentinel* sentinel;
    std::shared_ptr<const Rep> cause;
    int sys_errno = 0;
  };
  explicit Status(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  friend Status Error(std::string message);
  friend Status Error(const Sentinel& sentinel);
  friend Status Error(const Sentinel& sentinel, std::string message);
  friend Status WrapAs(const Status& cause, std::string message);
  friend Status Wrap(const Status& cause, std::string_view context);
  friend bool Is(const Status& status, const Sentinel& sentinel);
  friend Status ErrnoError(std::string_view what, int err);
  friend Status WithErrno(const Status& cause, int err);
  friend int ErrnoOf(const Status& status);

  std::shared_ptr<const Rep> rep_;
};

inline Status OkStatus() { return Status(); }
// A plain error with this message.
Status Error(std::string message);
// The sentinel itself, with its own message.
Status Error(const Sentinel& sentinel);
// An error that is the sentinel but says more.
Status Error(const Sentinel& sentinel, std::string message);
// "context: cause". Wrapping OK gives OK.
Status Wrap(const Status& cause, std::string_view context);
// An error with a message of the caller's making that still counts as `cause`
// for Is() (for formats such as "%s.%v" where the cause is not at the end).
Status WrapAs(const Status& cause, std::string message);
// Whether any frame of the chain is this sentinel.
bool Is(const Status& status, const Sentinel& sentinel);
// An error from errno, as "what: strerror"; ErrnoOf() finds the code again.
Status ErrnoError(std::string_view what, int err);
// The same error, now also carrying `err` for ErrnoOf (for errors of our own
// that a protocol layer maps by errno).
Status WithErrno(const Status& cause, int err);
// The errno of the outermost frame that carries one, or 0.
int ErrnoOf(const Status& status);

// A value or the error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {
    if (status_.ok()) status_ = Error("internal: Result made from an OK status");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace varuzozor::base

#define VZ_CONCAT_INNER_(a, b) a##b
#define VZ_CONCAT_(a, b) VZ_CONCAT_INNER_(a, b)

// Returns the status from the enclosing function when it is not OK.
#define VZ_RETURN_IF_ERROR(expr)                          \
  do {                                                    \
    ::varuzozor::base::Status vz_status_ = (expr);        \
    if (!vz_status_.ok()) return vz_status_;              \
  } while (0)

// `VZ_ASSIGN_OR_RETURN(auto x, MakeX());` declares x or returns the error.
#define VZ_ASSIGN_OR_RETURN(lhs, expr) \
  VZ_ASSIGN_OR_RETURN_IMPL_(VZ_CONCAT_(vz_result_, __LINE__), lhs, expr)
#define VZ_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return tmp.status();             \
  lhs = std::move(tmp).value()

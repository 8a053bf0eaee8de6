#include "base/status.h"

#include <cstring>

namespace varuzozor::base {

const std::string& Status::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Status Status::cause() const { return rep_ ? Status(rep_->cause) : Status(); }

Status Error(std::string message) {
  return Status(std::make_shared<const Status::Rep>(
      Status::Rep{std::move(message), nullptr, nullptr}));
}

Status Error(const Sentinel& sentinel) {
  return Status(std::make_shared<const Status::Rep>(
      Status::Rep{std::string(sentinel.message()), &sentinel, nullptr}));
}

Status Error(const Sentinel& sentinel, std::string message) {
  return Status(
      std::make_shared<const Status::Rep>(Status::Rep{std::move(message), &sentinel, nullptr}));
}

Status Wrap(const Status& cause, std::string_view context) {
  if (cause.ok()) return cause;
  std::string message;
  message.reserve(context.size() + 2 + cause.message().size());
  message.append(context).append(": ").append(cause.message());
  return Status(
      std::make_shared<const Status::Rep>(Status::Rep{std::move(message), nullptr, cause.rep_}));
}

Status WrapAs(const Status& cause, std::string message) {
  if (cause.ok()) return cause;
  return Status(
      std::make_shared<const Status::Rep>(Status::Rep{std::move(message), nullptr, cause.rep_}));
}

bool Is(const Status& status, const Sentinel& sentinel) {
  for (const Status::Rep* r = status.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->sentinel == &sentinel) return true;
  }
  return false;
}

Status ErrnoError(std::string_view what, int err) {
  std::string message(what);
  message.append(": ").append(std::strerror(err));
  return Status(std::make_shared<const Status::Rep>(
      Status::Rep{std::move(message), nullptr, nullptr, err}));
}

Status WithErrno(const Status& cause, int err) {
  if (cause.ok()) return cause;
  return Status(std::make_shared<const Status::Rep>(
      Status::Rep{cause.message(), nullptr, cause.rep_, err}));
}

int ErrnoOf(const Status& status) {
  for (const Status::Rep* r = status.rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r->sys_errno != 0) return r->sys_errno;
  }
  return 0;
}

}  // namespace varuzozor::base

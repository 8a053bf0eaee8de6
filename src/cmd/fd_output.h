// Standard output as the commands write it: a buffered stream over a file
// descriptor that remembers why a write failed, so that "no space left on
// device" or "broken pipe" reaches the operator instead of a silent exit 0.
//
// Uses: POSIX. Thread safety: one thread at a time, like any stream.
#pragma once

#include <array>
#include <streambuf>

namespace varuzozor::cmd {

class FdOutput : public std::streambuf {
 public:
  // With `error` other than 0 nothing is written: every write fails with it
  // (for a descriptor that was closed when the program started).
  explicit FdOutput(int fd, int error = 0) : fd_(fd), error_(error) {
    setp(buf_.data(), buf_.data() + buf_.size());
  }
  FdOutput(const FdOutput&) = delete;
  FdOutput& operator=(const FdOutput&) = delete;
  ~FdOutput() override { sync(); }

  // The errno of the first write that failed, 0 if none did. After a failure
  // the rest is dropped, so no later line appears without the lost ones.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool Drain();

  int fd_;
  int error_;
  std::array<char, 8192> buf_;
};

}  // namespace varuzozor::cmd

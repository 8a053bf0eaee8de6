#include "cmd/fd_output.h"

#include <unistd.h>

#include <cerrno>

namespace varuzozor::cmd {

bool FdOutput::Drain() {
  // Nothing to write is nothing lost (run prints nothing to a closed output).
  if (pptr() == pbase()) return true;
  const char* p = pbase();
  while (error_ == 0 && p < pptr()) {
    ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error_ == 0) error_ = errno;
      break;
    }
    p += n;
  }
  // What could not be written is dropped: the stream reports the failure.
  setp(buf_.data(), buf_.data() + buf_.size());
  return error_ == 0;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
  if (!Drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdOutput::sync() { return Drain() ? 0 : -1; }

}  // namespace varuzozor::cmd

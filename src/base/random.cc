#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace varuzozor::base {

Status RandomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("random source", errno);
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return OkStatus();
}

std::string RandomToken(std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char b;
    do {
      if (!RandomBytes(&b, 1).ok()) std::abort();
    } while (b >= 252);  // 252 = 7 * 36: keeps the characters uniform
    out[i] = kAlphabet[b % 36];
  }
  return out;
}

}  // namespace varuzozor::base

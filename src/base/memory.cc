#include "base/memory.h"

#include <malloc.h>

#include <mutex>

namespace varuzozor::base {

void KeepLargeBuffersMapped() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 128 << 10); });
}

}  // namespace varuzozor::base

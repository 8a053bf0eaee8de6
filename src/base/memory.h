#pragma once

namespace varuzozor::base {

// Makes freed large buffers go back to the system. glibc raises its mmap
// threshold each time a large block is freed, after which every later burst
// buffer comes from the per-thread arenas and stays there when freed: an idle
// connection would keep what its largest transfer needed. A fixed threshold
// keeps large buffers mapped, so freeing them gives the memory back.
// Process-wide; the servers call it when they are made, any number of times.
void KeepLargeBuffersMapped();

}  // namespace varuzozor::base

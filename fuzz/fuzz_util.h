// Shared pieces of the fuzz targets: a private place for files and sockets,
// and checks that abort with a message (libFuzzer then keeps the input).
//
// Uses: nothing of ours. Thread safety: set up once, from LLVMFuzzerInitialize.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varuzozor::fuzz {

// A fresh empty folder for a target's files. Where the process may (as root,
// on a full system), it first moves into a private network namespace with its
// own loopback, so connections a fuzzed server opens reach only this process,
// and the folder is a tmpfs of `tmpfs_bytes` in a private mount namespace that
// vanishes with the process. Each of the two is taken only when it works
// completely (a chroot, for one, may allow the first but not the second);
// without it, the real loopback and a plain temporary folder, removed at exit.
// What was chosen, and why, goes to standard error. Aborts when no folder can
// be made.
std::string PrivateWorkDir(const char* name, std::size_t tmpfs_bytes);

// Removes everything below `dir`, leaving `dir` itself.
void EmptyFolder(const std::string& dir);

// The names directly in `dir`, sorted.
std::string ListNames(const std::string& dir);

// Aborts with `what` and a quoted excerpt of `data` when `ok` is false.
void Check(bool ok, const char* what, std::string_view data = {});

}  // namespace varuzozor::fuzz

// Shared pieces of the fuzz targets: a private place for files and sockets,
// and checks that abort with a message (libFuzzer then keeps the input).
//
// Uses: nothing of ours. Thread safety: set up once, from LLVMFuzzerInitialize.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varuzozor::fuzz {

// A fresh empty folder for a target's files. When the process may (as root),
// it first moves into private network and mount namespaces, so connections a
// fuzzed server opens reach only this process's loopback, and the folder is a
// private tmpfs of `tmpfs_bytes` that vanishes with the process. Otherwise a
// plain temporary folder, removed at exit. Aborts when neither works.
std::string PrivateWorkDir(const char* name, std::size_t tmpfs_bytes);

// Removes everything below `dir`, leaving `dir` itself.
void EmptyFolder(const std::string& dir);

// The names directly in `dir`, sorted.
std::string ListNames(const std::string& dir);

// Aborts with `what` and a quoted excerpt of `data` when `ok` is false.
void Check(bool ok, const char* what, std::string_view data = {});

}  // namespace varuzozor::fuzz

// Checksums that clients ask for: one byte range of one open file, hashed a
// bounded step at a time, with the limits every protocol shares.
//
// Owns: Checksum and its admission (StartChecksum). Hashing costs CPU for
// every byte of the range whatever the file holds, so:
// - an account runs at most kMaxChecksums at once over all its connections
//   (over one FS when the FS has no bandwidth flow); one more is refused at
//   once rather than queued, so a client can't pile up waiting work;
// - the range may be at most kSparseFactor times the file's allocated bytes
//   plus kSparseAllowance: a sparse file can't make one request cost more
//   hashing than the data it really stores justifies. The digest itself is
//   always that of the file's bytes; holes (found with SEEK_DATA/SEEK_HOLE)
//   are hashed from zeros in memory instead of being read;
// - every byte hashed, holes included, is charged to the account's download
//   bandwidth like a download (it is not counted as session traffic and no
//   transfer is logged), and Delay says how long the next step must wait.
// Where the steps run is the caller's choice (base::ChecksumPool).
// Uses: base (checksum), rate. Thread safety: a Checksum is used by one
// thread at a time; it may move between threads from one step to the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/checksum.h"
#include "base/status.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs {

inline const base::Sentinel kErrTooManyChecksums{"too many checksums at once"};
inline const base::Sentinel kErrTooSparse{"the range is too sparse to hash"};

class Checksum {
 public:
  // Checksums one account may run at once.
  static constexpr int kMaxChecksums = 2;
  // The most bytes a range may hold: this many times the file's allocated
  // bytes, plus the allowance below.
  static constexpr int64_t kSparseFactor = 16;
  static constexpr int64_t kSparseAllowance = int64_t{1} << 30;
  // Bytes hashed per step: about 10 ms on a machine with SHA instructions,
  // so that a departed client or an abort ends the work that soon.
  static constexpr std::size_t kStepBytes = 16 << 20;
  // The step while a download limit applies, so the pauses stay short.
  static constexpr std::size_t kPacedStepBytes = 1 << 20;

  ~Checksum();
  Checksum(const Checksum&) = delete;
  Checksum& operator=(const Checksum&) = delete;

  // Hashes one bounded step; true once the range is done (hash() then holds
  // the digests). A read error ends the checksum with that error.
  base::Result<bool> Step();
  // How long the next step must wait for the account's download limit;
  // zero: go on.
  std::chrono::nanoseconds Delay() const;
  const base::RangeHash& hash() const { return hash_; }
  const std::shared_ptr<File>& file() const { return file_; }
  // Logs "checksum" for the bytes hashed.
  void Log() const;

 private:
  friend base::Result<std::unique_ptr<Checksum>> StartChecksum(std::shared_ptr<File> file,
                                                               base::HashAlgorithm alg,
                                                               int64_t start, int64_t end,
                                                               uint64_t block);
  Checksum(std::shared_ptr<File> file, base::HashAlgorithm alg, int64_t start, int64_t end,
           uint64_t block)
      : file_(std::move(file)), hash_(alg, start, end, block) {}
  base::Result<base::ReadChunk> Read(std::span<char> buf, int64_t offset);

  std::shared_ptr<File> file_;
  base::RangeHash hash_;
  bool counted_ = false;  // holds one of the account's places
  // The data region that reads are in now: [data_, hole_). Before data_ a
  // hole; from hole_ on, unknown until asked again.
  int64_t data_ = 0;
  int64_t hole_ = 0;
};

// Admits a checksum of the bytes [start, end) of `file`, a regular file
// open for reading (0 <= start <= end <= its size, as the caller measured
// it). Fails with kErrTooManyChecksums (errno EBUSY) or kErrTooSparse
// (errno EINVAL), the message saying why.
base::Result<std::unique_ptr<Checksum>> StartChecksum(std::shared_ptr<File> file,
                                                      base::HashAlgorithm alg, int64_t start,
                                                      int64_t end, uint64_t block);

}  // namespace varuzozor::vfs

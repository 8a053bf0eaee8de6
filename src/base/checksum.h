// File checksums that clients ask for to verify a transfer without reading
// the file back: the hash algorithms we offer, their names on the wire, and a
// hasher for a byte range of a file that works in bounded steps, so that the
// caller decides where the work runs and can stop it between two steps, and
// the one pool those steps run on for every protocol.
//
// Uses: OpenSSL (EVP), work_pool.h. Thread safety: a RangeHash is used by one
// thread at a time (it may move between threads from one step to the next);
// ChecksumPool may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/work_pool.h"

namespace varuzozor::base {

enum class HashAlgorithm { kMd5, kSha1, kSha256, kSha512 };

// Every algorithm we offer, strongest first.
inline constexpr HashAlgorithm kHashAlgorithms[] = {HashAlgorithm::kSha512, HashAlgorithm::kSha256,
                                                    HashAlgorithm::kSha1, HashAlgorithm::kMd5};

// The lower-case name SFTP uses: "md5", "sha1", "sha256", "sha512".
std::string_view HashName(HashAlgorithm a);
// The IANA text name FTP uses: "MD5", "SHA-1", "SHA-256", "SHA-512".
std::string_view HashIanaName(HashAlgorithm a);
// Digest length in bytes.
std::size_t HashSize(HashAlgorithm a);
// Either name form, in any letter case; none for anything else.
std::optional<HashAlgorithm> ParseHashAlgorithm(std::string_view name);

// Reads up to buf.size() bytes at `offset` into buf; 0 at the end of the file.
using ReadAtFn = std::function<Result<std::size_t>(std::span<char>, int64_t)>;

// What one read of a checksum gives: `n` bytes in the buffer, or, with
// `zeros`, a run of n zero bytes that the reader did not copy (a hole of a
// sparse file). n is at most the buffer's size; 0 at the end of the file.
struct ReadChunk {
  std::size_t n = 0;
  bool zeros = false;
};
using ChunkReadFn = std::function<Result<ReadChunk>(std::span<char>, int64_t)>;

// The threads every checksum runs on, whatever the protocol: half the
// usable cores (HalfTheCores), started on first use and kept for the life
// of the process. Never a pool that transfers wait for.
WorkPool& ChecksumPool();

// The digest of the bytes [start, end) of a file, or one digest per block of
// `block_size` bytes (the last block may be shorter). A file that ends before
// `end` ends the range there.
class RangeHash {
 public:
  // Bytes read per call of the reader.
  static constexpr std::size_t kReadSize = 256 * 1024;

  // `block_size` 0 gives one digest over the whole range (also an empty one).
  RangeHash(HashAlgorithm alg, int64_t start, int64_t end, uint64_t block_size);
  ~RangeHash();
  RangeHash(const RangeHash&) = delete;
  RangeHash& operator=(const RangeHash&) = delete;

  // How many digests a range of `length` bytes gives.
  static uint64_t DigestCount(int64_t length, uint64_t block_size);

  // Reads and hashes about `budget` bytes (at least one read); true once the
  // range is done, after which digests() holds the result. A read error ends
  // the hash with that error.
  Result<bool> Step(const ReadAtFn& read, std::size_t budget);
  // The same with a reader that may report runs of zeros instead of bytes.
  Result<bool> Step(const ChunkReadFn& read, std::size_t budget);

  HashAlgorithm algorithm() const { return alg_; }
  int64_t start() const { return start_; }
  // Bytes hashed so far.
  int64_t hashed() const { return pos_ - start_; }
  // The digests, in block order, back to back.
  const std::string& digests() const { return digests_; }

 private:
  struct Ctx;
  void Absorb(const char* data, std::size_t n);
  void AbsorbZeros(std::size_t n);
  void FinishDigest();

  const HashAlgorithm alg_;
  const int64_t start_;
  int64_t end_;
  const uint64_t block_;
  int64_t pos_;
  uint64_t in_block_ = 0;  // bytes of the current block hashed so far
  bool done_ = false;
  std::unique_ptr<Ctx> ctx_;
  std::unique_ptr<char[]> buf_;  // held only while hashing
  std::string digests_;
};

}  // namespace varuzozor::base

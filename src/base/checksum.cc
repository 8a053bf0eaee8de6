#include "base/checksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace varuzozor::base {

namespace {

struct Names {
  HashAlgorithm alg;
  std::string_view name;
  std::string_view iana;
  const char* openssl;
  std::size_t size;
};

constexpr Names kNames[] = {
    {HashAlgorithm::kMd5, "md5", "MD5", "MD5", 16},
    {HashAlgorithm::kSha1, "sha1", "SHA-1", "SHA1", 20},
    {HashAlgorithm::kSha256, "sha256", "SHA-256", "SHA2-256", 32},
    {HashAlgorithm::kSha512, "sha512", "SHA-512", "SHA2-512", 64},
};

const Names& Of(HashAlgorithm a) {
  for (const Names& n : kNames) {
    if (n.alg == a) return n;
  }
  std::abort();
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Fetched once per algorithm: the implicit fetch behind EVP_sha256() and its
// kin costs more than hashing a small block.
const EVP_MD* Md(HashAlgorithm a) {
  static EVP_MD* const mds[] = {
      EVP_MD_fetch(nullptr, kNames[0].openssl, nullptr),
      EVP_MD_fetch(nullptr, kNames[1].openssl, nullptr),
      EVP_MD_fetch(nullptr, kNames[2].openssl, nullptr),
      EVP_MD_fetch(nullptr, kNames[3].openssl, nullptr),
  };
  return mds[&Of(a) - kNames];
}

}  // namespace

std::string_view HashName(HashAlgorithm a) { return Of(a).name; }
std::string_view HashIanaName(HashAlgorithm a) { return Of(a).iana; }
std::size_t HashSize(HashAlgorithm a) { return Of(a).size; }

std::optional<HashAlgorithm> ParseHashAlgorithm(std::string_view name) {
  for (const Names& n : kNames) {
    if (EqualFold(name, n.name) || EqualFold(name, n.iana)) return n.alg;
  }
  return std::nullopt;
}

struct RangeHash::Ctx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(ctx); }
};

RangeHash::RangeHash(HashAlgorithm alg, int64_t start, int64_t end, uint64_t block_size)
    : alg_(alg),
      start_(start),
      end_(std::max(start, end)),
      block_(block_size),
      pos_(start),
      ctx_(std::make_unique<Ctx>()) {
  // Fails only when OpenSSL cannot allocate or lacks a digest it always has;
  // a wrong checksum would be worse than stopping.
  if (Md(alg_) == nullptr || ctx_->ctx == nullptr ||
      EVP_DigestInit_ex2(ctx_->ctx, Md(alg_), nullptr) != 1) {
    std::abort();
  }
}

RangeHash::~RangeHash() = default;

uint64_t RangeHash::DigestCount(int64_t length, uint64_t block_size) {
  if (block_size == 0) return 1;
  if (length <= 0) return 0;
  uint64_t n = static_cast<uint64_t>(length);
  return n / block_size + (n % block_size != 0 ? 1 : 0);
}

void RangeHash::FinishDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->ctx, md, &len) != 1 ||
      EVP_DigestInit_ex2(ctx_->ctx, Md(alg_), nullptr) != 1) {
    std::abort();
  }
  digests_.append(reinterpret_cast<const char*>(md), len);
}

void RangeHash::Absorb(const char* data, std::size_t n) {
  if (block_ == 0) {
    if (EVP_DigestUpdate(ctx_->ctx, data, n) != 1) std::abort();
    return;
  }
  while (n > 0) {
    std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(n, block_ - in_block_));
    if (EVP_DigestUpdate(ctx_->ctx, data, take) != 1) std::abort();
    data += take;
    n -= take;
    in_block_ += take;
    if (in_block_ == block_) {
      FinishDigest();
      in_block_ = 0;
    }
  }
}

Result<bool> RangeHash::Step(const ReadAtFn& read, std::size_t budget) {
  return Step(ChunkReadFn([&read](std::span<char> buf, int64_t offset) -> Result<ReadChunk> {
                auto n = read(buf, offset);
                if (!n.ok()) return n.status();
                return ReadChunk{*n, false};
              }),
              budget);
}

void RangeHash::AbsorbZeros(std::size_t n) {
  // One page-aligned block of zeros, hashed as often as the run needs: a
  // hole costs the hash's own work but no read and no copy.
  alignas(4096) static const char kZeros[64 * 1024] = {};
  while (n > 0) {
    std::size_t take = std::min(n, sizeof kZeros);
    Absorb(kZeros, take);
    n -= take;
  }
}

Result<bool> RangeHash::Step(const ChunkReadFn& read, std::size_t budget) {
  if (done_) return true;
  if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kReadSize);
  std::size_t taken = 0;
  do {
    if (pos_ >= end_) break;
    std::size_t want = static_cast<std::size_t>(std::min<int64_t>(kReadSize, end_ - pos_));
    auto chunk = read(std::span<char>(buf_.get(), want), pos_);
    if (!chunk.ok()) {
      buf_.reset();
      return chunk.status();
    }
    if (chunk->n == 0) {
      end_ = pos_;  // the file ends before the range does
      break;
    }
    std::size_t got = std::min(chunk->n, want);
    if (chunk->zeros) {
      AbsorbZeros(got);
    } else {
      Absorb(buf_.get(), got);
    }
    pos_ += static_cast<int64_t>(got);
    taken += got;
  } while (taken < budget);
  if (pos_ < end_) return false;
  // The last, shorter block; or the one digest of the range, empty or not.
  if (block_ == 0 || in_block_ > 0) FinishDigest();
  done_ = true;
  buf_.reset();
  return true;
}

WorkPool& ChecksumPool() {
  // Never destroyed: a pool thread may still finish a step while the
  // process exits.
  static WorkPool* const pool = new WorkPool(HalfTheCores(UsableCores()), "vz-checksum");
  return *pool;
}

}  // namespace varuzozor::base

/*
 * Admits, runs and charges for the hashing of one byte range of an open file. StartChecksum weighs
 * the range against the file's allocated bytes, takes one of the limited places, and only then
 * builds the object, whose destructor gives the place back. Each Step lets the hash pull bytes
 * through Read, which asks the file where its data lies and answers for holes without reading
 * them. Step then charges what was hashed, and Delay tells the caller how long to pause.
 */
#include "vfs/checksum.h"

#include <errno.h>

#include <algorithm>
#include <string>

namespace varuzozor::vfs {

namespace {

base::Status Refuse(const base::Sentinel& why, int err, const std::string& name,
                    const std::string& text) {
  return base::WithErrno(base::Error(why, "checksum " + name + ": " + text), err);
}

}  // namespace

base::Result<std::unique_ptr<Checksum>> StartChecksum(std::shared_ptr<File> file,
                                                      base::HashAlgorithm alg, int64_t start,
                                                      int64_t end, uint64_t block) {
  FS& fs = *file->fs_;
  VZ_ASSIGN_OR_RETURN(auto sizes, file->SizeAndAllocated());
  // With 4096 bytes allocated the most is 65536 bytes plus 1 GiB; one byte more makes the division
  // 65536 / 16 = 4096, which reaches `allocated` and is refused.
  const int64_t length = std::max<int64_t>(end - start, 0);
  const int64_t allocated = sizes.second;
  // length > factor * allocated + allowance, written so that it can't overflow.
  if (length > Checksum::kSparseAllowance &&
      (length - Checksum::kSparseAllowance - 1) / Checksum::kSparseFactor >= allocated) {
    return Refuse(kErrTooSparse, EINVAL, file->Name(),
                  "the range holds " + std::to_string(length) + " bytes but the file only " +
                      std::to_string(allocated) + " bytes of data; a checksum covers at most " +
                      std::to_string(Checksum::kSparseFactor) +
                      " times a file's data plus 1 GiB: ask for a shorter range");
  }
  rate::Flow* flow = fs.flow_.get();
  bool taken;
  if (flow != nullptr) {
    taken = flow->BeginChecksum(Checksum::kMaxChecksums);
  } else {
    // Adding first and testing the old value keeps two racing starts from both taking the last
    // place; a refused one takes its addition back.
    int cur = fs.checksums_.fetch_add(1, std::memory_order_relaxed);
    taken = cur < Checksum::kMaxChecksums;
    if (!taken) fs.checksums_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (!taken) {
    return Refuse(kErrTooManyChecksums, EBUSY, file->Name(),
                  "too many checksums at once for this account (at most " +
                      std::to_string(Checksum::kMaxChecksums) +
                      "); try again when one has finished");
  }
  std::unique_ptr<Checksum> c(new Checksum(std::move(file), alg, start, end, block));
  c->counted_ = true;
  c->data_ = c->hole_ = start;
  return c;
}

// The flow_ branch must be the one StartChecksum took, or the place goes back to the wrong
// counter.
Checksum::~Checksum() {
  if (!counted_) return;
  FS& fs = *file_->fs_;
  if (fs.flow_) {
    fs.flow_->EndChecksum();
  } else {
    fs.checksums_.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Relies on offsets that don't go back, since anything below data_ counts as a hole without
// asking. With the region [4096, 8192), offset 0 gives up to 4096 zeros and offset 8192 asks for
// the next region.
base::Result<base::ReadChunk> Checksum::Read(std::span<char> buf, int64_t offset) {
  if (offset >= hole_ || offset < data_) {
    if (offset >= hole_) {
      VZ_ASSIGN_OR_RETURN(auto region, file_->DataRegion(offset));
      data_ = region.first;
      hole_ = region.second;
    }
    if (offset < data_) {
      // A hole: zeros up to the next data, or to the end of the file.
      auto n = static_cast<std::size_t>(std::min<int64_t>(data_ - offset, buf.size()));
      return base::ReadChunk{n, true};
    }
  }
  auto want = static_cast<std::size_t>(std::min<int64_t>(hole_ - offset, buf.size()));
  VZ_ASSIGN_OR_RETURN(std::size_t n, file_->PeekAt(buf.first(want), offset));
  return base::ReadChunk{n, false};
}

base::Result<bool> Checksum::Step() {
  rate::Flow* flow = file_->fs_->flow_.get();
  const bool paced = flow != nullptr && flow->Limited(rate::kDown);
  const int64_t before = hash_.hashed();
  auto done = hash_.Step(
      base::ChunkReadFn([this](std::span<char> buf, int64_t offset) { return Read(buf, offset); }),
      paced ? kPacedStepBytes : kStepBytes);
  // Charged as read, zeros too: a checksum of a range costs the account
  // what downloading it would.
  if (flow != nullptr) flow->Count(rate::kDown, hash_.hashed() - before);
  return done;
}

std::chrono::nanoseconds Checksum::Delay() const {
  rate::Flow* flow = file_->fs_->flow_.get();
  if (flow == nullptr || !flow->Limited(rate::kDown)) return std::chrono::nanoseconds(0);
  return flow->Delay(rate::kDown);
}

void Checksum::Log() const {
  file_->LogChecksum(base::HashName(hash_.algorithm()), hash_.hashed());
}

}  // namespace varuzozor::vfs

// The checksum extensions "check-file-handle" and "check-file-name": the
// digest of a byte range of a file, whole or block by block, so that a client
// can verify a transfer without reading the file back.
//
// The file is hashed on base::ChecksumPool, shared with every protocol, one
// bounded step at a time (see Busy and Continue): the connection's thread
// only hands the steps over, so a large file holds up neither keepalives nor
// the connection's other channels, a connection costs no more CPU than the
// pool has, and a channel that closes drops its hash at the next step.
// Whether a checksum may run at all (how many at once, how sparse) and what
// it costs in bandwidth is the file system's decision (vfs/checksum.h).
#include <algorithm>
#include <optional>
#include <string>

#include "sftpd/request_internal.h"

namespace varuzozor::sftpd {

namespace {

// Blocks shorter than this are refused, as the extension requires.
constexpr uint32_t kMinBlockSize = 256;
// Digest bytes one reply may carry: it must fit the packets clients accept
// (OpenSSH's client takes 256 KiB).
constexpr std::size_t kMaxDigestBytes = 256 * 1024 - 1024;

// The first algorithm of the client's comma-separated list that we offer.
std::optional<base::HashAlgorithm> Pick(std::string_view list) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (auto alg = base::ParseHashAlgorithm(name)) return alg;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace

void RequestServer::CheckFile(Request& r, bool by_handle) {
  std::string_view target = r.in.String();
  std::string_view algorithms = r.in.String();
  uint64_t start = r.in.U64();
  uint64_t length = r.in.U64();
  uint32_t block = r.in.U32();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  std::optional<base::HashAlgorithm> alg = Pick(algorithms);
  if (!alg) {
    r.Status(SSH_FX_OP_UNSUPPORTED, "no supported hash algorithm (md5, sha1, sha256, sha512)");
    return;
  }
  if (block != 0 && block < kMinBlockSize) {
    r.Status(SSH_FX_FAILURE, "block size must be 0 or at least 256");
    return;
  }

  std::shared_ptr<vfs::File> file;
  if (by_handle) {
    Handle* h = FindHandle(target);
    if (h == nullptr || !h->file || h->is_dir) {
      r.Status(SSH_FX_FAILURE, "invalid handle");
      return;
    }
    if (!h->readable) {
      r.Status(SSH_FX_PERMISSION_DENIED, "the handle is not open for reading");
      return;
    }
    file = h->file;
  } else {
    // Read permission and confinement as for a download.
    auto f = fs_->OpenForChecksum(target);
    if (!f.ok()) {
      r.Status(f.status());
      return;
    }
    file = std::move(*f);
  }

  // The range as the file is now: a file that grows meanwhile does not
  // change what is hashed, nor how many digests the reply holds.
  auto info = file->Stat();
  if (!info.ok()) {
    r.Status(info.status());
    return;
  }
  const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(info->size, 0));
  if (start > size) {
    r.Status(SSH_FX_FAILURE, "the start offset is beyond the end of the file");
    return;
  }
  const uint64_t end = length == 0 || length > size - start ? size : start + length;
  const uint64_t digests = base::RangeHash::DigestCount(static_cast<int64_t>(end - start), block);
  const uint64_t most = kMaxDigestBytes / base::HashSize(*alg);
  if (digests > most) {
    r.Status(SSH_FX_FAILURE, "the range needs " + std::to_string(digests) + " hashes; at most " +
                                 std::to_string(most) +
                                 " fit one reply: use larger blocks or a shorter range");
    return;
  }
  auto sum = vfs::StartChecksum(std::move(file), *alg, static_cast<int64_t>(start),
                                static_cast<int64_t>(end), block);
  if (!sum.ok()) {
    r.Status(sum.status());
    return;
  }
  checksum_ = std::make_shared<Checksum>();
  checksum_->id = r.id;
  checksum_->sum = std::move(*sum);
}

void RequestServer::Continue(OutBuf& out) {
  if (closing_) ContinueClose(out);
  if (checksum_) ContinueChecksum(out);
}

void RequestServer::ContinueChecksum(OutBuf& out) {
  Checksum& c = *checksum_;
  if (c.running.load(std::memory_order_acquire)) return;
  if (!c.result || (c.result->ok() && !**c.result)) {
    // The next step, once the download limit lets it go.
    if (paused_until_ > std::chrono::steady_clock::now()) return;
    auto wait = c.sum->Delay();
    if (wait.count() > 0) {
      paused_until_ = std::chrono::steady_clock::now() + wait;
      return;
    }
    c.result.reset();
    c.running.store(true, std::memory_order_relaxed);
    base::ChecksumPool().Post([job = checksum_, wake = wake_] {
      job->result = job->sum->Step();
      job->running.store(false, std::memory_order_release);
      if (wake) wake();
    });
    return;
  }
  const base::Result<bool> done = std::move(*c.result);
  const base::HashAlgorithm alg = c.sum->hash().algorithm();
  std::string digests = c.sum->hash().digests();
  if (done.ok()) c.sum->Log();
  // The account's place goes back before the answer, so that the client's
  // next checksum finds it free (the pool may still hold the rest).
  c.sum.reset();
  Writer w(out);
  if (!done.ok()) {
    uint32_t code = StatusCode(done.status());
    w.Begin(SSH_FXP_STATUS);
    w.U32(c.id);
    w.U32(code);
    w.String(done.status().message());
    w.String("");
    w.End();
  } else {
    w.Begin(SSH_FXP_EXTENDED_REPLY);
    w.U32(c.id);
    w.String("check-file");
    w.String(base::HashName(alg));
    out.append(digests);
    w.End();
  }
  checksum_.reset();
}

}  // namespace varuzozor::sftpd

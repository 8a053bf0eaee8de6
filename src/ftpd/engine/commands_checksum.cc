// Checksums without a download: HASH (with OPTS HASH in commands_session.cc)
// and the older XMD5, XSHA1, XSHA256 and XSHA512. A checksum runs beside the
// control loop like a transfer, so ABOR and STAT are heard and a client that
// leaves is noticed; the hashing itself runs on base::ChecksumPool, shared
// with every other protocol and apart from the file pool that transfers
// use, one bounded step at a time, paced by the download limit, and stops
// at the next step once the session closes or the client aborts. Whether a
// checksum may run at all (how many at once, how sparse) is the file
// system's decision, made in File::StartHash. See session.h.
#include "base/encoding.h"
#include "ftpd/engine/session.h"

namespace varuzozor::ftpd::engine {

Task<void> Session::CmdHash(std::string arg) {
  std::string path = Abs(arg);
  co_await Checksum(hash_alg_, std::move(arg), std::move(path), 0, std::nullopt, true);
}

Task<void> Session::CmdXmd5(std::string arg) {
  co_await XChecksum(base::HashAlgorithm::kMd5, std::move(arg));
}
Task<void> Session::CmdXsha1(std::string arg) {
  co_await XChecksum(base::HashAlgorithm::kSha1, std::move(arg));
}
Task<void> Session::CmdXsha256(std::string arg) {
  co_await XChecksum(base::HashAlgorithm::kSha256, std::move(arg));
}
Task<void> Session::CmdXsha512(std::string arg) {
  co_await XChecksum(base::HashAlgorithm::kSha512, std::move(arg));
}

Task<void> Session::XChecksum(base::HashAlgorithm alg, std::string arg) {
  auto operand = ParseChecksumOperand(arg);
  if (!operand) {
    co_await Send(501, "Usage: path [start [end]], offsets in bytes, end not before start");
    co_return;
  }
  std::string path = Abs(operand->path);
  co_await Checksum(alg, std::move(operand->path), std::move(path), operand->start, operand->end,
                    false);
}

Task<void> Session::Checksum(base::HashAlgorithm alg, std::string arg, std::string path,
                             int64_t start, std::optional<int64_t> end, bool hash_reply) {
  using Opened = std::pair<std::shared_ptr<File>, int64_t>;
  auto opened = Quick([fs = fs_, path]() -> base::Result<Opened> {
    // OpenForChecksum takes regular files only.
    auto f = fs->OpenForChecksum(path);
    if (!f.ok()) return f.status();
    auto info = (*f)->Stat();
    if (!info.ok()) {
      (void)(*f)->Close();
      return info.status();
    }
    return Opened{std::move(*f), info->size};
  });
  if (!opened.ok()) {
    co_await SendError(opened.status());
    co_return;
  }
  std::shared_ptr<File> file = std::move(opened->first);
  // The range as the file is now; a file that grows meanwhile does not
  // change what is hashed.
  const int64_t size = opened->second;
  if (start > size) {
    (void)Quick([file] { return file->Close(); });
    co_await Send(501, "Start offset " + std::to_string(start) + " is beyond the end of " + path +
                           " (" + std::to_string(size) + " bytes)");
    co_return;
  }
  const int64_t stop = end ? std::min(*end, size) : size;
  auto started = Quick([&] { return file->StartHash(alg, start, stop); });
  if (!started.ok()) {
    (void)Quick([file] { return file->Close(); });
    co_await SendError(started.status());
    co_return;
  }
  std::shared_ptr<FileHash> hash = std::move(*started);
  xfer_path_ = path;
  base::Status st;
  for (;;) {
    if (closed_ || abort_) break;
    if (MustPace(false) && !co_await PaceWait(false)) break;
    auto step = OnWorkPool(base::ChecksumPool(), srv_->checksum_steps(),
                           [hash, file]() -> base::Result<bool> { return hash->Step(); });
    base::Result<bool> done = co_await std::move(step);
    xfer_bytes_ = hash->hashed();
    if (!done.ok()) {
      st = done.status();
      break;
    }
    if (*done) break;
  }
  const bool finished = st.ok() && !closed_ && !abort_;
  if (finished) file->Checksummed(base::HashName(alg), hash->hashed());
  const std::string digests = finished ? hash->digests() : std::string();
  // The account's place goes back before the answer, so that the client's
  // next checksum finds it free.
  hash.reset();
  (void)Quick([file] { return file->Close(); });
  if (closed_) co_return;
  if (abort_) {
    co_await Send(426, "Checksum aborted");
  } else if (!st.ok()) {
    co_await SendError(st, 451);
  } else if (hash_reply) {
    co_await Send(213, std::string(base::HashIanaName(alg)) + " " + std::to_string(start) + "-" +
                           std::to_string(stop) + " " + base::HexEncode(digests) + " " + arg);
  } else {
    co_await Send(250, base::HexEncode(digests));
  }
}

}  // namespace varuzozor::ftpd::engine

// Data connections and the bytes that cross them: opening a passive listener
// or connecting out (PORT/EPRT), accepting and checking the peer and its TLS
// session, sending a file (sendfile where the connection is plain and leaves
// the machine), receiving an upload (spliced from the socket into the file
// where the connection is plain), and the reply that ends a transfer. See
// session.h.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "ftpd/engine/session.h"

namespace varuzozor::ftpd::engine {

namespace {

// Chunk sizes of the data paths: large enough to keep syscalls and pool
// hand-offs rare, small enough that a session holds little memory.
// Each of the two buffers of an upload.
constexpr std::size_t kUploadBuffer = 512 << 10;
constexpr std::size_t kDownloadChunk = 512 << 10;
// Upload writes up to this size (the tail of a transfer, a small file) are
// quick enough to run without the pool.
constexpr std::size_t kQuickWrite = 64 << 10;
// An upload write slower than this (longer than a thread that is merely
// preempted waits) sends the rest of the transfer's writes to the pool.
constexpr auto kSlowWrite = std::chrono::milliseconds(20);
constexpr std::size_t kSendfileChunk = 4 << 20;
// The pipe a plain upload is spliced through (the default is 64 KiB).
constexpr int kSplicePipe = 1 << 20;
// Chunks under a bandwidth limit: the limit is checked between chunks, so
// they stay small enough for the connections that share it to take turns.
constexpr std::size_t kPacedChunk = 64 << 10;
// A transfer held back checks at least this often whether it was aborted or
// the limit changed.
constexpr auto kPaceSlice = std::chrono::milliseconds(250);
// How long a PASV or EPSV waits for a passive port, and how often it looks.
constexpr auto kPassiveWait = std::chrono::seconds(2);
constexpr auto kPassivePoll = std::chrono::milliseconds(50);
// How long a data connection that resumed the session of a connection still
// signing in waits for that sign-in (a password check takes well under a
// second; an intruder's connection that never signs in must not hold the
// transfer for long), and how often it looks.
constexpr auto kSignInWait = std::chrono::seconds(5);
constexpr auto kSignInPoll = std::chrono::milliseconds(10);

// Whether sendfile is the cheaper way to send to this peer. Across a network
// the card's buffers reach the client whatever we hand the kernel, and
// sendfile spares our copy. On this machine the client reads straight out of
// the buffers our send built, and page-cache pages cost it more to copy out
// than our copy into the socket costs us: curl fetched a 512 MiB file at
// about 700 MiB/s after sendfile and 1,240 MiB/s after read and write, with
// less CPU for the two processes together per byte.
// A client on this machine connects from the very address it connects to
// (the kernel picks the destination as the source of a local route, on
// loopback and on the machine's own addresses alike), so that is the test;
// a whole range such as 127.0.0.0/8 would also take in a client that chose
// another source on purpose, and a peer seen through a local proxy is not
// known to be on this machine at all.
bool SendfilePays(tcp::socket& sock) {
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) return true;
  auto local = sock.local_endpoint(ec);
  if (ec) return true;
  return Normalize(peer.address()) != Normalize(local.address());
}

}  // namespace

Task<bool> Session::DataReady() {
  if (TLSRequired() && !prot_private_) {
    co_await Send(521, "Data connections must be encrypted: use PROT P");
    co_return false;
  }
  if (!pasv_ && !active_) {
    co_await Send(425, "Use PORT, EPRT, PASV or EPSV first");
    co_return false;
  }
  co_return true;
}

base::Status Session::OpenPassive(uint16_t& port) {
  ClearDataSetup();
  QuotaHold quota;
  if (const auto& q = srv_->passive_quota()) {
    auto hold = q->Take(Upper(user_));
    if (!hold) {
      return base::WithErrno(base::Error("the account holds " + std::to_string(q->limit()) +
                                         " passive listeners already"),
                             EDQUOT);
    }
    quota = std::move(*hold);
  }
  auto acc = std::make_unique<tcp::acceptor>(strand_);
  tcp::endpoint where(local_ip_, 0);
  auto bind = [&](uint16_t p) -> base::Status {
    error_code ec;
    if (acc->is_open()) acc->close(ec);
    acc->open(where.protocol(), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(tcp::endpoint(local_ip_, p), ec);
    if (!ec) acc->listen(8, ec);
    if (ec) return NetError("passive port " + std::to_string(p), ec);
    return base::OkStatus();
  };
  if (srv_->ports()) {
    auto lease = srv_->ports()->Acquire(bind);
    if (!lease.ok()) return lease.status();
    pasv_lease_ = std::move(*lease);
  } else {
    VZ_RETURN_IF_ERROR(bind(0));
  }
  error_code ec;
  port = acc->local_endpoint(ec).port();
  if (ec) return NetError("passive port", ec);
  pasv_ = std::move(acc);
  pasv_quota_ = std::move(quota);
  ExpirePassiveLater();
  return base::OkStatus();
}

Task<base::Result<uint16_t>> Session::PassiveListen() {
  asio::steady_timer timer(strand_);
  const auto until = Clock::now() + kPassiveWait;
  while (true) {
    uint16_t port = 0;
    base::Status st = OpenPassive(port);
    if (st.ok()) co_return port;
    // The account's share or the whole range is taken: ports come back as
    // transfers take up their connections, often within moments.
    const bool taken = base::ErrnoOf(st) == EDQUOT || srv_->ports() != nullptr;
    if (!taken || closed_ || Clock::now() + kPassivePoll > until) co_return st;
    timer.expires_after(kPassivePoll);
    (void)co_await timer.async_wait(kTuple);
  }
}

Task<void> Session::PassiveFailed(const base::Status& st) {
  if (base::ErrnoOf(st) == EDQUOT) {
    // The account's own doing: said once per session.
    if (!quota_logged_) {
      quota_logged_ = true;
      srv_->log().Warn("Passive listener limit of the account reached",
                       {{"remote", remote_}, {"user", user_}, {"error", st.message()}});
    }
    co_await Send(425, "Can't open passive connection: too many passive listeners open");
    co_return;
  }
  if (srv_->MayLogPortShortage()) {
    srv_->log().Error("Could not listen for a passive connection", {{"error", st.message()}});
  }
  co_await Send(425, "Can't open passive connection");
}

void Session::ExpirePassiveLater() {
  const uint64_t gen = ++pasv_gen_;
  pasv_timer_.expires_after(set_.connection_timeout);
  pasv_timer_.async_wait([weak = weak_from_this(), gen](const error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (self && self->pasv_gen_ == gen && !self->transfer_active_) self->ClearDataSetup();
  });
}

Task<base::Result<std::shared_ptr<Conn>>> Session::OpenData(bool upload) {
  std::shared_ptr<Conn> conn;
  if (pasv_) {
    Deadline deadline(strand_, set_.connection_timeout, [this] {
      error_code ec;
      if (pasv_) pasv_->close(ec);
    });
    while (true) {
      if (!pasv_) co_return base::Error("data connection aborted");
      auto [ec, sock] = co_await pasv_->async_accept(kTuple);
      if (ec) {
        ClearDataSetup();
        co_return NetError("accepting the data connection", ec);
      }
      error_code pec;
      auto peer = sock.remote_endpoint(pec);
      if (!pec && co_await DataPeerIsClient(sock, peer)) {
        conn = std::make_shared<Conn>(std::move(sock));
        break;
      }
      // Someone else raced to the passive port: never hand them the data.
      srv_->log().Warn("Data connection from a foreign address refused",
                       {{"remote", remote_}, {"data_remote", pec ? "" : EndpointText(peer)}});
      sock.close(pec);
    }
    ClearDataSetup();
  } else if (active_) {
    tcp::endpoint target = *active_;
    active_.reset();
    tcp::socket sock(strand_);
    error_code ec;
    sock.open(target.protocol(), ec);
    if (!ec && !set_.active_transfer_port_non_20) {
      sock.set_option(tcp::socket::reuse_address(true), ec);
      auto from = local_ip_.is_v4() == target.address().is_v4() ? local_ip_ : asio::ip::address();
      if (!ec) sock.bind(tcp::endpoint(from, 20), ec);
    }
    if (ec) co_return NetError("opening the data connection", ec);
    conn = std::make_shared<Conn>(std::move(sock));
    data_ = conn;
    Deadline deadline(strand_, set_.connection_timeout, [conn] { conn->Close(); });
    auto [cec] = co_await conn->sock().async_connect(target, kTuple);
    if (cec) co_return NetError("connecting to " + EndpointText(target), cec);
  } else {
    co_return base::Error("no data connection was set up");
  }
  data_ = conn;
  if (abort_ || closed_) co_return base::Error("transfer aborted");
  SetSocketOptions(conn->sock(), false);
  error_code ec;
  conn->sock().non_blocking(true, ec);
  if (prot_private_) {
    auto ctx = TLS();
    if (!ctx.ok()) co_return ctx.status();
    Deadline deadline(strand_, set_.connection_timeout, [conn] { conn->Close(); });
    base::Status st = co_await conn->StartDataTLS(ctx->get(), upload);
    if (!st.ok()) co_return st;
    auto tag = conn->ResumedTag();
    if (!co_await SessionIsClients(tag)) {
      srv_->log().Warn("Data connection without the control connection's TLS session refused",
                       {{"remote", remote_}});
      co_return base::Error(kErrNotResumed);
    }
    if (abort_ || closed_) co_return base::Error("transfer aborted");
  }
  co_return conn;
}

Task<bool> Session::SessionIsClients(const std::optional<std::string>& tag) {
  if (!tag) co_return false;
  if (*tag == tls_tag_) co_return true;
  if (!logged_in_) co_return false;
  // A client that shares its session cache between connections may resume
  // the session of one that is still signing in (rclone starts several at
  // once): wait a little for that sign-in.
  asio::steady_timer timer(strand_);
  const auto until =
      Clock::now() + std::min<Clock::duration>(kSignInWait, set_.connection_timeout);
  while (true) {
    switch (srv_->session_accounts().Check(*tag, user_)) {
      case SessionAccounts::Verdict::kSameAccount:
        co_return true;
      case SessionAccounts::Verdict::kNo:
        co_return false;
      case SessionAccounts::Verdict::kPending:
        break;
    }
    if (abort_ || closed_ || Clock::now() >= until) co_return false;
    timer.expires_after(kSignInPoll);
    (void)co_await timer.async_wait(kTuple);
  }
}

Task<void> Session::EndData(Conn& conn) {
  if (conn.tls()) {
    // A peer that stopped reading can't hold the transfer's end.
    Deadline deadline(strand_, std::chrono::seconds(5), [&conn] { conn.Close(); });
    co_await conn.ShutdownTLS();
  }
  conn.Close();
}

bool Session::MustPace(bool upload) {
  auto wait = fs_ ? fs_->Pace(upload) : std::nullopt;
  return wait && wait->count() > 0;
}

Task<bool> Session::PaceWait(bool upload) {
  asio::steady_timer timer(strand_);
  for (;;) {
    auto wait = fs_ ? fs_->Pace(upload) : std::nullopt;
    if (!wait || wait->count() <= 0) co_return true;
    if (abort_ || closed_) co_return false;
    timer.expires_after(std::min<Clock::duration>(*wait, kPaceSlice));
    (void)co_await timer.async_wait(kTuple);
  }
}

Task<base::Status> Session::SendData(Conn& conn, File& file, int64_t offset, bool& file_error) {
  file_error = false;
  // The size of the next chunk: small while a limit applies.
  auto chunk = [this](std::size_t full) {
    return fs_ && fs_->Pace(false) ? std::min(full, kPacedChunk) : full;
  };
  if (!conn.tls() && file.CanSendTo() &&
      (set_.sendfile_to_local_clients || SendfilePays(conn.sock()))) {
    int fd = static_cast<int>(conn.sock().native_handle());
    while (true) {
      if (MustPace(false) && !co_await PaceWait(false)) co_return base::Error("transfer aborted");
      // sendfile from the page cache is quick; the socket is non-blocking.
      auto n = file.SendTo(fd, offset, chunk(kSendfileChunk));
      if (!n.ok()) {
        int e = base::ErrnoOf(n.status());
        if (e == EAGAIN || e == EWOULDBLOCK) {
          auto [ec] = co_await conn.sock().async_wait(tcp::socket::wait_write, kTuple);
          if (ec) co_return NetError("sending", ec);
          continue;
        }
        // A failing socket shows as EPIPE/ECONNRESET; anything else is the file's.
        file_error = !(e == EPIPE || e == ECONNRESET || e == EBADF || e == ENOTCONN);
        co_return n.status();
      }
      if (*n == 0) co_return base::OkStatus();
      offset += static_cast<int64_t>(*n);
      xfer_bytes_ += static_cast<int64_t>(*n);
      if (abort_) co_return base::Error("transfer aborted");
    }
  }
  Buffer buf;
  buf.Reserve(kDownloadChunk);
  // Reads from the page cache are quick: done right here they spare the two
  // thread wake-ups of a trip through the pool per chunk. Once one read is
  // slow (a cold disk, a network file system) the rest go through the pool,
  // as upload writes do.
  bool quick_reads = true;
  while (true) {
    if (MustPace(false) && !co_await PaceWait(false)) co_return base::Error("transfer aborted");
    std::span<char> into(buf.data.get(), chunk(kDownloadChunk));
    base::Result<std::size_t> n = std::size_t{0};
    if (quick_reads) {
      auto started = Clock::now();
      n = file.ReadAt(into, offset);
      if (Clock::now() - started > kSlowWrite) quick_reads = false;
    } else {
      n = co_await InPool([&file, into, offset] { return file.ReadAt(into, offset); });
    }
    if (!n.ok()) {
      file_error = true;
      co_return n.status();
    }
    if (*n == 0) co_return base::OkStatus();
    if (abort_) co_return base::Error("transfer aborted");
    base::Status st = co_await conn.Write(std::string_view(buf.data.get(), *n));
    if (!st.ok()) co_return st;
    offset += static_cast<int64_t>(*n);
    xfer_bytes_ += static_cast<int64_t>(*n);
  }
}

Task<base::Status> Session::ReceiveData(Conn& conn, Upload& up, std::optional<int64_t> announced,
                                        int64_t offset, bool& file_error) {
  file_error = false;
  // Writes into the page cache are quick; done right here they spare two
  // thread wake-ups each and find the data still in this core's cache. A
  // write that blocks (the disk is behind, a network file system) would hold
  // every connection of this thread, so once one is slow the rest of the
  // transfer goes through the pool, with two buffers: the pool writes one
  // while the network fills the other. Writes stay in order: one starts only
  // after the one before it has ended.
  bool quick_writes = true;
  Buffer bufs[2];
  std::size_t cur = 0;
  std::shared_ptr<PoolCall<base::Result<std::size_t>>> writing;
  base::Status result = base::OkStatus();
  // A broken connection still leaves what it delivered in the file.
  base::Status net_error = base::OkStatus();
  bool eof = false;
  bool first = true;
  // Once the first buffer shows a transfer of some size, a plain upload goes
  // straight from the socket into the file.
  bool may_splice = !conn.tls();
  while (!eof) {
    if (may_splice && !first && quick_writes && up.file && up.file->CanWriteFrom() &&
        !(fs_ && fs_->Pace(true))) {
      may_splice = false;
      Spliced s = co_await SpliceIn(conn, *up.file);
      if (!s.file_error.ok()) {
        file_error = true;
        result = s.file_error;
        break;
      }
      if (!s.net_error.ok()) {
        net_error = s.net_error;
        break;
      }
      if (s.eof) break;
      if (s.slow) quick_writes = false;
      if (abort_) {
        result = base::Error("transfer aborted");
        break;
      }
    }
    Buffer& buf = bufs[cur];
    // Most uploads are small: the first buffer is too, and comes from the heap
    // rather than a mapping of its own.
    buf.Reserve(first ? kQuickWrite : kUploadBuffer);
    first = false;
    std::size_t have = 0;
    // Fill most of the buffer before handing it to the disk; under a
    // bandwidth limit, one small chunk once the limit lets it.
    std::size_t fill = buf.cap / 2, room = buf.cap;
    if (fs_ && fs_->Pace(true)) {
      if (MustPace(true) && !co_await PaceWait(true)) {
        result = base::Error("transfer aborted");
        break;
      }
      fill = room = std::min(buf.cap, kPacedChunk);
    }
    while (have < fill) {
      auto n = co_await conn.ReadSome(buf.data.get() + have, room - have);
      if (!n.ok()) {
        net_error = n.status();
        eof = true;
        break;
      }
      if (*n == 0) {
        eof = true;
        break;
      }
      have += *n;
      xfer_bytes_ += static_cast<int64_t>(*n);
    }
    if (writing) {
      auto w = co_await writing->Wait();
      writing.reset();
      if (!w.ok()) {
        file_error = true;
        result = w.status();
        break;
      }
    }
    if (abort_) {
      result = base::Error("transfer aborted");
      break;
    }
    if (have == 0) break;
    if (!up.file) {
      base::Status st = Quick([&up] { return up.Open(); });
      if (!st.ok()) {
        file_error = true;
        result = st;
        break;
      }
    }
    auto write = [file = up.file.get(), p = buf.data.get(), have] {
      return file->Write(std::string_view(p, have));
    };
    if (have <= kQuickWrite || quick_writes) {
      auto started = Clock::now();
      auto w = Quick(write);
      if (!w.ok()) {
        file_error = true;
        result = w.status();
        break;
      }
      if (Clock::now() - started > kSlowWrite) quick_writes = false;
    } else {
      writing = StartInPool(write);
      cur ^= 1;
    }
  }
  // The buffers must outlive a write still running.
  if (writing) {
    auto w = co_await writing->Wait();
    if (result.ok() && !w.ok()) {
      file_error = true;
      result = w.status();
    }
  }
  if (result.ok() && net_error.ok() && conn.unclean_eof() &&
      !(announced && (*announced == xfer_bytes_ || *announced == offset + xfer_bytes_))) {
    // A TLS upload cut off by a plain TCP close can't be told from a whole
    // one unless its size was announced (ALLO): it is a failed transfer.
    net_error = base::Error("the data connection closed without TLS close_notify");
  }
  if (result.ok()) result = net_error;
  if (result.ok() && !up.file) {
    // An empty upload, ended cleanly: it empties the file.
    result = Quick([&up] { return up.Open(); });
    if (!result.ok()) file_error = true;
  }
  co_return result;
}

Task<Session::Spliced> Session::SpliceIn(Conn& conn, File& file) {
  Spliced out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) co_return out;
  struct Pipe {
    int r, w;
    ~Pipe() {
      ::close(r);
      ::close(w);
    }
  } pipe{fds[0], fds[1]};
  // A larger pipe moves more per call; the default one works too.
  (void)::fcntl(pipe.w, F_SETPIPE_SZ, kSplicePipe);
  const int cap_or_error = ::fcntl(pipe.w, F_GETPIPE_SZ);
  const std::size_t cap = cap_or_error > 0 ? static_cast<std::size_t>(cap_or_error) : 64 << 10;
  const int sock = static_cast<int>(conn.sock().native_handle());
  std::size_t held = 0;
  // Hands what the pipe holds to the file; true when the transfer may go on.
  auto flush = [&]() -> bool {
    if (held == 0) return true;
    auto started = Clock::now();
    auto w = Quick([&file, r = pipe.r, held] { return file.WriteFrom(r, held); });
    held = 0;
    if (!w.ok()) {
      out.file_error = w.status();
      return false;
    }
    if (Clock::now() - started > kSlowWrite) out.slow = true;
    return !out.slow && !abort_;
  };
  while (true) {
    ssize_t n = ::splice(sock, nullptr, pipe.w, nullptr, cap - held,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      held += static_cast<std::size_t>(n);
      xfer_bytes_ += n;
      if (held >= cap / 2) {
        if (!flush()) co_return out;
        if (fs_ && fs_->Pace(true)) co_return out;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The socket is empty, or the pipe has no room left for its pieces
      // (small ones use up its slots before its bytes). Either way the pipe
      // goes to the file now (holding it until it is half full measured
      // slower), and only an empty socket is worth waiting for.
      if (held > 0) {
        if (!flush()) co_return out;
        continue;
      }
      auto [ec] = co_await conn.sock().async_wait(tcp::socket::wait_read, kTuple);
      if (ec) {
        out.net_error = NetError("receiving", ec);
        co_return out;
      }
      if (abort_) co_return out;
      continue;
    }
    // The end of the stream, or a broken connection: what arrived still
    // goes into the file.
    const int err = n < 0 ? errno : 0;
    if (!flush() && !out.file_error.ok()) co_return out;
    if (err != 0) {
      out.net_error = base::ErrnoError("receiving", err);
    } else {
      out.eof = true;
    }
    co_return out;
  }
}

void Session::AbandonUpload(Upload& up, const base::Status& err) {
  Quick([&up, &err] {
    if (!up.file) {
      // The file it would have replaced, opened to append nothing, reports
      // the failed upload when it closes.
      auto f = up.fs->OpenFile(up.path, O_WRONLY | O_APPEND, 0);
      if (!f.ok()) return;
      up.file = std::move(*f);
    }
    up.file->TransferError(err);
    (void)up.file->Close();
  });
}

Task<void> Session::FinishTransfer(const std::shared_ptr<File>& file, base::Status st,
                                   bool file_error, std::string_view ok_text) {
  if (abort_) st = base::Error("transfer aborted");
  auto close = [file, st] {
    if (!st.ok()) file->TransferError(st);
    return file->Close();
  };
  base::Status close_st;
  if (file->ChecksOnClose()) {
    // An upload checked before it is published (a virus scan) may take
    // long: the control connection answers after it, from off the loop.
    close_st = co_await InPool(close);
  } else {
    close_st = Quick(close);
  }
  if (abort_) {
    co_await Send(426, "Connection closed; transfer aborted");
  } else if (!st.ok() && file_error) {
    co_await SendError(st, 451);
  } else if (!st.ok()) {
    co_await Send(426, "Connection closed; transfer aborted: " + st.message());
  } else if (!close_st.ok()) {
    co_await SendError(close_st, 451);
  } else {
    co_await Send(226, ok_text);
  }
}

}  // namespace varuzozor::ftpd::engine

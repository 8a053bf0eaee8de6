// Commands of data connections and transfers: PASV, EPSV, PORT, EPRT, REST,
// ABOR, RETR, STOR, APPE and STOU. The transfers themselves run beside the
// control loop (session.cc) and move their bytes in data_connection.cc.
// See session.h.
#include "ftpd/engine/session.h"

namespace varuzozor::ftpd::engine {

Task<void> Session::CmdPasv(std::string) {
  if (epsv_all_) {
    co_await Send(500, "Only EPSV is allowed after EPSV ALL");
    co_return;
  }
  std::string host = srv_->public_ip();
  if (host.empty()) {
    if (!local_ip_.is_v4()) {
      co_await Send(500, "PASV is for IPv4; use EPSV");
      co_return;
    }
    host = local_ip_.to_string();
  }
  base::Result<uint16_t> port = co_await PassiveListen();
  if (!port.ok()) {
    co_await PassiveFailed(port.status());
    co_return;
  }
  co_await Send(227, "Entering Passive Mode " + FormatPasv(host, *port));
}

Task<void> Session::CmdEpsv(std::string arg) {
  std::string a = Upper(arg);
  if (a == "ALL") {
    epsv_all_ = true;
    co_await Send(200, "EPSV ALL ok");
    co_return;
  }
  if (!a.empty() && a != (local_ip_.is_v4() ? "1" : "2")) {
    std::string text = std::string("Network protocol not supported, use (") +
                       (local_ip_.is_v4() ? "1" : "2") + ")";
    co_await Send(522, text);
    co_return;
  }
  base::Result<uint16_t> port = co_await PassiveListen();
  if (!port.ok()) {
    co_await PassiveFailed(port.status());
    co_return;
  }
  co_await Send(229, "Entering Extended Passive Mode (|||" + std::to_string(*port) + "|)");
}

Task<void> Session::CmdPort(std::string arg) {
  if (epsv_all_) {
    co_await Send(500, "Only EPSV is allowed after EPSV ALL");
    co_return;
  }
  auto hp = ParsePortArg(arg);
  if (!hp) {
    co_await Send(501, "Invalid PORT argument");
    co_return;
  }
  // Shares the checks with EPRT.
  std::string eprt = "|1|" + hp->host + "|" + std::to_string(hp->port) + "|";
  co_await CmdEprt(std::move(eprt));
}

Task<void> Session::CmdEprt(std::string arg) {
  if (epsv_all_) {
    co_await Send(500, "Only EPSV is allowed after EPSV ALL");
    co_return;
  }
  auto hp = ParseEprtArg(arg);
  if (!hp) {
    co_await Send(501, "Invalid EPRT argument");
    co_return;
  }
  error_code ec;
  auto addr = Normalize(asio::ip::make_address(hp->host, ec));
  // No bounce: data goes only to the client itself, never to a privileged port.
  if (ec || addr != remote_ip_ || hp->port < 1024) {
    srv_->log().Warn("Refused a data address other than the client's",
                     {{"remote", remote_}, {"target", hp->host}, {"port", hp->port}});
    co_await Send(500, "Illegal PORT command: only the client's own address is allowed");
    co_return;
  }
  ClearDataSetup();
  active_ = tcp::endpoint(addr, hp->port);
  co_await Send(200, "PORT command successful");
}

Task<void> Session::CmdRest(std::string arg) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(arg.c_str(), &end, 10);
  if (arg.empty() || *end != '\0' || errno != 0 || v < 0 || arg[0] == '+' || arg[0] == '-') {
    co_await Send(501, "Invalid restart position");
    co_return;
  }
  rest_ = v;
  co_await Send(350, "Restarting at " + std::to_string(v) + ". Send STOR or RETR");
}

Task<void> Session::CmdAbor(std::string) {
  if (transfer_active_) {
    abort_ = true;
    if (data_) data_->Close();
    ClearDataSetup();
    co_await WaitTransfer();  // the transfer answers 426 first
    co_await Send(226, "ABOR command successful");
    co_return;
  }
  ClearDataSetup();
  co_await Send(225, "No transfer to abort");
}

Task<void> Session::CmdRetr(std::string arg) {
  std::string path = Abs(arg);
  int64_t offset = std::exchange(rest_, 0);
  if (!co_await DataReady()) co_return;
  using Opened = std::pair<std::shared_ptr<File>, FileInfo>;
  auto opened = Quick([fs = fs_, path, offset]() -> base::Result<Opened> {
    auto f = fs->Open(path);
    if (!f.ok()) return f.status();
    auto info = (*f)->Stat();
    base::Status bad;
    if (!info.ok()) {
      bad = info.status();
    } else if (!info->IsRegular()) {
      bad = base::ErrnoError(path + ": not a regular file", EISDIR);
    } else if (offset > info->size) {
      bad = base::ErrnoError(path + ": restart position beyond the end", EINVAL);
    }
    if (!bad.ok()) {
      (void)(*f)->Close();
      return bad;
    }
    return Opened{std::move(*f), std::move(*info)};
  });
  if (!opened.ok()) {
    co_await SendError(opened.status());
    co_return;
  }
  std::shared_ptr<File> file = std::move(opened->first);
  const int64_t size = opened->second.size;
  xfer_path_ = path;
  co_await Send(150, "Opening BINARY mode data connection for " + path + " (" +
                         std::to_string(size - offset) + " bytes)");
  auto conn = co_await OpenData();
  if (!conn.ok()) {
    (void)Quick([file, st = conn.status()] {
      file->TransferError(st);
      return file->Close();
    });
    if (abort_) {
      co_await Send(426, "Connection closed; transfer aborted");
    } else {
      co_await Send(425, "Can't open data connection: " + conn.status().message());
    }
    co_return;
  }
  bool file_error = false;
  base::Status st = co_await SendData(**conn, *file, offset, file_error);
  co_await EndData(**conn);
  co_await FinishTransfer(file, st, file_error, "Transfer complete");
}

Task<void> Session::CmdStor(std::string arg) {
  int64_t offset = std::exchange(rest_, 0);
  int flags = O_WRONLY | O_CREAT | (offset > 0 ? 0 : O_TRUNC);
  co_await Store(Abs(arg), flags, offset, false);
}

Task<void> Session::CmdAppe(std::string arg) {
  rest_ = 0;
  co_await Store(Abs(arg), O_WRONLY | O_CREAT | O_APPEND, 0, false);
}

Task<void> Session::CmdStou(std::string arg) {
  rest_ = 0;
  std::string base = arg.empty() ? "ftp.upload" : std::string(BaseName(CleanPath("/", arg)));
  if (base.empty()) base = "ftp.upload";
  co_await Store(Abs(base), O_WRONLY | O_CREAT | O_EXCL, 0, true);
}

Task<void> Session::Store(std::string path, int flags, int64_t offset, bool unique) {
  std::optional<int64_t> announced = std::exchange(allo_, std::nullopt);
  if (!co_await DataReady()) co_return;
  using Opened = std::pair<std::shared_ptr<File>, std::string>;
  auto opened = Quick([fs = fs_, path, flags, offset, unique]() -> base::Result<Opened> {
    if (flags & O_TRUNC) {
      // A new file is made now; an existing one is opened, and emptied,
      // only when data arrives (see Upload).
      auto f = fs->OpenFile(path, (flags & ~O_TRUNC) | O_EXCL, 0644);
      if (f.ok()) return Opened{std::move(*f), path};
      if (base::ErrnoOf(f.status()) != EEXIST) return f.status();
      return Opened{nullptr, path};
    }
    std::string name = path;
    for (int i = 0;; ++i) {
      if (i > 0) name = path + "." + std::to_string(i);
      auto f = fs->OpenFile(name, flags, 0644);
      if (!f.ok()) {
        if (unique && i < 100 && base::ErrnoOf(f.status()) == EEXIST) continue;
        return f.status();
      }
      if (offset > 0) {
        auto pos = (*f)->Seek(offset, SEEK_SET);
        if (!pos.ok()) {
          (*f)->TransferError(pos.status());
          (void)(*f)->Close();
          return pos.status();
        }
      }
      return Opened{std::move(*f), name};
    }
  });
  if (!opened.ok()) {
    co_await SendError(opened.status());
    co_return;
  }
  Upload up{fs_, opened->second, flags, std::move(opened->first)};
  const std::string name = up.path;
  xfer_path_ = name;
  if (unique) {
    co_await Send(150, "FILE: " + std::string(BaseName(name)));
  } else {
    co_await Send(150, "Opening BINARY mode data connection for " + name);
  }
  auto conn = co_await OpenData(/*upload=*/true);
  if (!conn.ok()) {
    AbandonUpload(up, abort_ ? base::Error("transfer aborted") : conn.status());
    if (abort_) {
      co_await Send(426, "Connection closed; transfer aborted");
    } else {
      co_await Send(425, "Can't open data connection: " + conn.status().message());
    }
    co_return;
  }
  bool file_error = false;
  base::Status st = co_await ReceiveData(**conn, up, announced, offset, file_error);
  co_await EndData(**conn);
  if (!up.file) {
    // Nothing was written: the old file keeps its bytes. A file that could
    // not be opened has reported why itself.
    if (!file_error) AbandonUpload(up, abort_ ? base::Error("transfer aborted") : st);
    if (abort_) {
      co_await Send(426, "Connection closed; transfer aborted");
    } else if (file_error) {
      co_await SendError(st, 451);
    } else {
      co_await Send(426, "Connection closed; transfer aborted: " + st.message());
    }
    co_return;
  }
  std::string done = "Transfer complete";
  if (unique) done += " (unique file name: " + std::string(BaseName(name)) + ")";
  co_await FinishTransfer(up.file, st, file_error, done);
}

}  // namespace varuzozor::ftpd::engine

// Commands of file management: SIZE, MDTM, MFMT, DELE, RMD, MKD, RNFR, RNTO
// and SITE (MKDIR, RMDIR, CHMOD, CHOWN). See session.h.
#include "ftpd/engine/session.h"

namespace varuzozor::ftpd::engine {

Task<void> Session::CmdSize(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Stat(path); });
  if (!info.ok()) {
    co_await SendError(info.status());
  } else if (!info->IsRegular()) {
    co_await Send(550, path + ": not a regular file");
  } else {
    co_await Send(213, std::to_string(info->size));
  }
}

Task<void> Session::CmdMdtm(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Stat(path); });
  if (!info.ok()) {
    co_await SendError(info.status());
  } else {
    co_await Send(213, FormatTime14(info->mtime));
  }
}

Task<void> Session::CmdMfmt(std::string arg) {
  std::size_t sp = arg.find(' ');
  auto when = ParseTime14(std::string_view(arg).substr(0, sp));
  if (sp == std::string::npos || !when) {
    co_await Send(501, "Usage: MFMT YYYYMMDDHHMMSS path");
    co_return;
  }
  std::string path = Abs(arg.substr(sp + 1));
  base::Status st = Quick([fs = fs_, path, t = *when] { return fs->Chtimes(path, t, t); });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(213, "Modify=" + FormatTime14(*when) + "; " + path);
  }
}

Task<void> Session::CmdDele(std::string arg) {
  std::string path = Abs(arg);
  base::Status st = Quick([fs = fs_, path]() -> base::Status {
    auto info = fs->Lstat(path);
    if (!info.ok()) return info.status();
    if (info->IsDir()) return base::ErrnoError(path, EISDIR);
    return fs->Remove(path);
  });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(250, "Removed file " + path);
  }
}

Task<void> Session::CmdRmd(std::string arg) {
  std::string path = Abs(arg);
  base::Status st = Quick([fs = fs_, path]() -> base::Status {
    auto info = fs->Lstat(path);
    if (!info.ok()) return info.status();
    if (!info->IsDir()) return base::ErrnoError(path, ENOTDIR);
    return fs->Remove(path);
  });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(250, "Removed directory " + path);
  }
}

Task<void> Session::CmdMkd(std::string arg) {
  std::string path = Abs(arg);
  base::Status st = Quick([fs = fs_, path] { return fs->Mkdir(path, 0755); });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(257, QuotePath(path) + " created");
  }
}

Task<void> Session::CmdRnfr(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Lstat(path); });
  if (!info.ok()) {
    rename_from_.reset();
    co_await SendError(info.status());
    co_return;
  }
  rename_from_ = path;
  co_await Send(350, "Ready for RNTO");
}

Task<void> Session::CmdRnto(std::string arg) {
  if (!rename_from_) {
    co_await Send(503, "RNFR is needed first");
    co_return;
  }
  std::string from = std::move(*rename_from_);
  rename_from_.reset();
  std::string to = Abs(arg);
  base::Status st = Quick([fs = fs_, from, to] { return fs->Rename(from, to); });
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(250, "Renamed " + from + " to " + to);
  }
}

Task<void> Session::CmdSite(std::string arg) {
  if (set_.disable_site) {
    co_await Send(502, "SITE support is disabled");
    co_return;
  }
  std::size_t sp = arg.find(' ');
  std::string sub = Upper(std::string_view(arg).substr(0, sp));
  std::string rest = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
  auto fs = fs_;
  base::Status st;
  if (sub == "MKDIR" && !rest.empty()) {
    auto pool_job = InPool([fs, p = Abs(rest)] { return fs->MkdirAll(p, 0755); });
    st = co_await std::move(pool_job);
  } else if (sub == "RMDIR" && !rest.empty()) {
    auto pool_job = InPool([fs, p = Abs(rest)] { return fs->RemoveAll(p); });
    st = co_await std::move(pool_job);
  } else if (sub == "CHMOD" || sub == "CHOWN") {
    std::size_t sp2 = rest.find(' ');
    if (sp2 == std::string::npos) {
      co_await Send(501, "Usage: SITE " + sub + " <value> <path>");
      co_return;
    }
    std::string value = rest.substr(0, sp2);
    std::string path = Abs(rest.substr(sp2 + 1));
    if (sub == "CHMOD") {
      char* end = nullptr;
      unsigned long mode = strtoul(value.c_str(), &end, 8);
      if (value.empty() || *end != '\0' || mode > 07777) {
        co_await Send(501, "Invalid mode");
        co_return;
      }
      st = Quick([fs, path, mode] { return fs->Chmod(path, static_cast<uint32_t>(mode)); });
    } else {
      int uid = -1, gid = -1;
      if (sscanf(value.c_str(), "%d:%d", &uid, &gid) < 1) {
        co_await Send(501, "Invalid owner");
        co_return;
      }
      st = Quick([fs, path, uid, gid] { return fs->Chown(path, uid, gid); });
    }
  } else {
    co_await Send(501, "Unknown SITE command");
    co_return;
  }
  if (!st.ok()) {
    co_await SendError(st);
  } else {
    co_await Send(200, "SITE " + sub + " command successful");
  }
}

}  // namespace varuzozor::ftpd::engine

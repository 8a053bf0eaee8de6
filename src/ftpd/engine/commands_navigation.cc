// Commands that move about and look: PWD, CWD, CDUP and the listings LIST,
// NLST, MLSD and MLST. See session.h.
#include "ftpd/engine/session.h"

namespace varuzozor::ftpd::engine {

Task<void> Session::CmdPwd(std::string) {
  co_await Send(257, QuotePath(cwd_) + " is the current directory");
}

Task<void> Session::CmdCwd(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Stat(path); });
  if (!info.ok()) {
    co_await SendError(info.status());
  } else if (!info->IsDir()) {
    co_await Send(550, path + ": not a directory");
  } else {
    cwd_ = path;
    co_await Send(250, "CD worked on " + path);
  }
}

Task<void> Session::CmdCdup(std::string) { co_await CmdCwd(".."); }

Task<void> Session::CmdList(std::string arg) { co_await Listing("LIST", std::move(arg)); }
Task<void> Session::CmdNlst(std::string arg) { co_await Listing("NLST", std::move(arg)); }
Task<void> Session::CmdMlsd(std::string arg) { co_await Listing("MLSD", std::move(arg)); }

Task<void> Session::Listing(std::string_view kind, std::string arg) {
  const bool mlsd = kind == "MLSD";
  const bool stat = kind == "STAT";
  std::string operand(mlsd ? std::string_view(arg) : ListOperand(arg));
  std::string path = Abs(operand);
  if (!stat && !co_await DataReady()) co_return;
  struct Entry {
    FileInfo info;
    std::string name;
  };
  // A file operand lists that one file; `dir` tells which it was.
  bool dir = true;
  auto pool_job = InPool([fs = fs_, path, mlsd, &dir]() -> base::Result<std::vector<Entry>> {
    auto info = fs->Stat(path);
    if (!info.ok()) return info.status();
    std::vector<Entry> out;
    if (!info->IsDir()) {
      if (mlsd) return base::ErrnoError(path + ": not a directory", ENOTDIR);
      dir = false;
      out.push_back(Entry{*info, std::string(BaseName(path))});
      return out;
    }
    auto list = fs->ReadDir(path);
    if (!list.ok()) return list.status();
    out.reserve(list->size());
    for (FileInfo& fi : *list) {
      // A name with a line break can't be framed in any listing.
      if (fi.name.empty() || fi.name == "." || fi.name == ".." || HasForbiddenByte(fi.name)) {
        continue;
      }
      if (fi.IsSymlink()) {
        // Show what the link leads to; a link that leads nowhere reachable is left out.
        auto target = fs->Stat(path == "/" ? "/" + fi.name : path + "/" + fi.name);
        if (!target.ok()) continue;
        target->name = fi.name;
        fi = std::move(*target);
      }
      std::string name = fi.name;
      out.push_back(Entry{std::move(fi), std::move(name)});
    }
    return out;
  });
  auto entries = co_await std::move(pool_job);
  if (!entries.ok()) {
    co_await SendError(entries.status());
    co_return;
  }
  auto now = std::chrono::system_clock::now();
  std::string text;
  std::string prefix;
  if (kind == "NLST" && !operand.empty()) {
    // Names of a named folder come with the folder, as other servers send
    // them; a named file is its own path as the client gave it, so that the
    // client can RETR each name it gets.
    prefix = operand;
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (!dir) {
      (*entries)[0].name = prefix;
      prefix.clear();
    } else if (prefix != "/") {
      prefix += "/";
    }
  }
  for (const Entry& e : *entries) {
    if (stat) text += " ";
    if (mlsd) {
      text += MlsxLine(e.info, facts_, e.name);
    } else if (kind == "NLST") {
      text += prefix + e.name;
    } else {
      text += ListLine(e.info, e.name, now);
    }
    text += stat ? "\n" : "\r\n";
  }
  if (stat) {
    co_await Send(213, "Status of " + path + ":\n" + text + "End of status");
    co_return;
  }
  xfer_path_ = path;
  co_await Send(150, "Opening data connection for the listing of " + path);
  auto conn = co_await OpenData();
  if (!conn.ok()) {
    if (abort_) {
      co_await Send(426, "Connection closed; transfer aborted");
    } else {
      co_await Send(425, "Can't open data connection: " + conn.status().message());
    }
    co_return;
  }
  base::Status st = co_await (*conn)->Write(text);
  co_await EndData(**conn);
  if (abort_) {
    co_await Send(426, "Connection closed; transfer aborted");
  } else if (!st.ok()) {
    co_await Send(426, "Connection closed; transfer aborted: " + st.message());
  } else {
    co_await Send(226, "Closing data connection, sent " + std::to_string(text.size()) + " bytes");
  }
}

Task<void> Session::CmdMlst(std::string arg) {
  std::string path = Abs(arg);
  auto info = Quick([fs = fs_, path] { return fs->Stat(path); });
  if (!info.ok()) {
    co_await SendError(info.status());
    co_return;
  }
  co_await Send(250, "Listing " + path + "\n " + MlsxLine(*info, facts_, path) + "\nEnd");
}

}  // namespace varuzozor::ftpd::engine

// The command table (and HELP, which lists it) and the life of a control
// connection: greeting, reading command lines, the idle and sign-in limits,
// dispatch through the table, and starting transfers beside the control loop.
// See session.h.
#include "ftpd/engine/session.h"

#include <boost/asio/co_spawn.hpp>
#include <cstring>

namespace varuzozor::ftpd::engine {
namespace {

// Telnet commands (IAC sequences) that clients put around ABOR are no part
// of the command.
std::string StripTelnet(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c != 0xff) {
      out.push_back(line[i]);
      continue;
    }
    if (i + 1 >= line.size()) break;
    unsigned char op = static_cast<unsigned char>(line[i + 1]);
    if (op == 0xff) {
      out.push_back(line[i]);
      ++i;
    } else if (op >= 0xfb && op <= 0xfe) {
      i += 2;  // WILL/WONT/DO/DONT and their option
    } else {
      ++i;
    }
  }
  return out;
}

enum Flags : unsigned {
  kNone = 0,
  kLogin = 1,     // only after sign-in
  kArg = 2,       // needs an argument
  kTransfer = 4,  // runs as the session's transfer
  kBeside = 8,    // runs beside the control loop like a transfer, without data connection
};

}  // namespace

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

struct Command {
  std::string_view name;
  Session::Handler fn;
  unsigned flags;
};

const Command Session::kCommands[] = {
    {"USER", &Session::CmdUser, kArg},
    {"PASS", &Session::CmdPass, kNone},
    {"QUIT", &Session::CmdQuit, kNone},
    {"REIN", &Session::CmdRein, kNone},
    {"AUTH", &Session::CmdAuth, kArg},
    {"PBSZ", &Session::CmdPbsz, kArg},
    {"PROT", &Session::CmdProt, kArg},
    {"FEAT", &Session::CmdFeat, kNone},
    {"OPTS", &Session::CmdOpts, kArg},
    {"SYST", &Session::CmdSyst, kNone},
    {"NOOP", &Session::CmdNoop, kNone},
    {"HELP", &Session::CmdHelp, kNone},
    {"PWD", &Session::CmdPwd, kLogin},
    {"XPWD", &Session::CmdPwd, kLogin},
    {"CWD", &Session::CmdCwd, kLogin | kArg},
    {"XCWD", &Session::CmdCwd, kLogin | kArg},
    {"CDUP", &Session::CmdCdup, kLogin},
    {"XCUP", &Session::CmdCdup, kLogin},
    {"TYPE", &Session::CmdType, kLogin | kArg},
    {"MODE", &Session::CmdMode, kLogin | kArg},
    {"STRU", &Session::CmdStru, kLogin | kArg},
    {"PASV", &Session::CmdPasv, kLogin},
    {"EPSV", &Session::CmdEpsv, kLogin},
    {"PORT", &Session::CmdPort, kLogin | kArg},
    {"EPRT", &Session::CmdEprt, kLogin | kArg},
    {"LIST", &Session::CmdList, kLogin | kTransfer},
    {"NLST", &Session::CmdNlst, kLogin | kTransfer},
    {"MLSD", &Session::CmdMlsd, kLogin | kTransfer},
    {"MLST", &Session::CmdMlst, kLogin},
    {"RETR", &Session::CmdRetr, kLogin | kArg | kTransfer},
    {"STOR", &Session::CmdStor, kLogin | kArg | kTransfer},
    {"APPE", &Session::CmdAppe, kLogin | kArg | kTransfer},
    {"STOU", &Session::CmdStou, kLogin | kTransfer},
    {"REST", &Session::CmdRest, kLogin | kArg},
    {"SIZE", &Session::CmdSize, kLogin | kArg},
    {"MDTM", &Session::CmdMdtm, kLogin | kArg},
    {"MFMT", &Session::CmdMfmt, kLogin | kArg},
    {"DELE", &Session::CmdDele, kLogin | kArg},
    {"RMD", &Session::CmdRmd, kLogin | kArg},
    {"XRMD", &Session::CmdRmd, kLogin | kArg},
    {"MKD", &Session::CmdMkd, kLogin | kArg},
    {"XMKD", &Session::CmdMkd, kLogin | kArg},
    {"RNFR", &Session::CmdRnfr, kLogin | kArg},
    {"RNTO", &Session::CmdRnto, kLogin | kArg},
    {"ABOR", &Session::CmdAbor, kLogin},
    {"STAT", &Session::CmdStat, kLogin},
    {"ALLO", &Session::CmdAllo, kLogin},
    {"SITE", &Session::CmdSite, kLogin | kArg},
    {"HASH", &Session::CmdHash, kLogin | kArg | kBeside},
    {"XMD5", &Session::CmdXmd5, kLogin | kArg | kBeside},
    {"XSHA1", &Session::CmdXsha1, kLogin | kArg | kBeside},
    {"XSHA256", &Session::CmdXsha256, kLogin | kArg | kBeside},
    {"XSHA512", &Session::CmdXsha512, kLogin | kArg | kBeside},
};

const Command* Session::FindCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

Task<void> Session::CmdHelp(std::string) {
  std::string text = "The following commands are recognized:\n";
  int col = 0;
  for (const Command& c : kCommands) {
    if (col == 0) text += " ";
    text += std::string(c.name) + std::string(6 - std::min<std::size_t>(c.name.size(), 5), ' ');
    if (++col == 8) {
      text += "\n";
      col = 0;
    }
  }
  if (col != 0) text += "\n";
  text += "Help OK";
  co_await Send(214, text);
}

// ---------------------------------------------------------------------------
// Session: connection life

void ClientHandle::Close() {
  base::MutexLock lock(mu_);
  // The session stays attached until it has let go of the server, so the
  // strand it posts to is alive here.
  if (auto s = session_.lock()) s->PostClose();
}

Task<void> Session::Run() {
  auto self = shared_from_this();
  if (admit_ && !co_await AdmitProxied()) {
    // Never greeted and never known to the driver.
    CloseNow();
    srv_->Forget(id_);
    co_return;
  }
  client_->Attach(self);
  co_await Converse();
  CloseNow();
  co_await WaitTransfer();
  idle_timer_.cancel();
  std::shared_ptr<ClientContext> client = client_;
  srv_->driver()->ClientDisconnected(client);
  client_->Detach();
  srv_->Forget(id_);
}

void Session::CloseNow() {
  closed_ = true;
  client_->MarkClosed();
  if (ctrl_.tls()) srv_->session_accounts().Forget(tls_tag_);
  pasv_timer_.cancel();
  ctrl_.Close();
  if (data_) data_->Close();
  ClearDataSetup();
  idle_timer_.cancel();
}

Task<void> Session::Converse() {
  SetSocketOptions(ctrl_.sock(), true);
  auto self = shared_from_this();
  std::shared_ptr<ClientContext> client = client_;
  auto welcome = srv_->driver()->ClientConnected(client);
  if (set_.tls_required == TLSRequirement::kImplicitEncryption) {
    auto ctx = TLS();
    if (!ctx.ok()) {
      srv_->log().Error("TLS is not available", {{"error", ctx.status().message()}});
      co_return;
    }
    Deadline deadline(strand_, set_.connection_timeout, [this] { ctrl_.Close(); });
    base::Status st = co_await ctrl_.StartTLS(ctx->get(), tls_tag_);
    if (!st.ok()) {
      srv_->log().Warn("TLS handshake failed", {{"remote", remote_}, {"error", st.message()}});
      co_return;
    }
    ShowAccount();
  }
  if (!welcome.ok()) {
    co_await Send(421, welcome.status().message());
    co_return;
  }
  co_await Send(220, *welcome);
  last_activity_ = Clock::now();
  asio::co_spawn(
      strand_, [self]() -> Task<void> { co_await self->Watchdog(); }, srv_->Completion("idle"));
  while (!closed_ && !quit_) {
    std::string line;
    bool eof = false;
    base::Status st = co_await ReadLine(line, eof);
    if (!st.ok()) {
      if (!closed_ && rlen_ == kMaxLineLength) {
        srv_->log().Warn("Control line too long", {{"remote", remote_}});
        co_await Send(500, "Command line too long");
      }
      co_return;
    }
    if (eof) co_return;
    last_activity_ = Clock::now();
    co_await Handle(std::move(line));
  }
}

Task<base::Status> Session::ReadLine(std::string& line, bool& eof) {
  while (true) {
    char* nl = static_cast<char*>(memchr(rbuf_, '\n', rlen_));
    if (nl != nullptr) {
      std::size_t n = static_cast<std::size_t>(nl - rbuf_);
      std::string_view raw(rbuf_, n);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      line = StripTelnet(raw);
      std::memmove(rbuf_, nl + 1, rlen_ - n - 1);
      rlen_ -= n + 1;
      co_return base::OkStatus();
    }
    if (rlen_ == kMaxLineLength) co_return base::Error("control line too long");
    auto got = co_await ctrl_.ReadSome(rbuf_ + rlen_, kMaxLineLength - rlen_);
    if (!got.ok()) co_return got.status();
    if (*got == 0) {
      eof = true;
      co_return base::OkStatus();
    }
    rlen_ += *got;
  }
}

Task<void> Session::Watchdog() {
  // Beyond a century the clock arithmetic could overflow; that is forever too.
  constexpr Clock::duration kForever = std::chrono::hours(24 * 365 * 100);
  auto idle = std::min<Clock::duration>(set_.idle_timeout, kForever);
  auto login = std::min<Clock::duration>(set_.login_timeout, kForever);
  while (!closed_) {
    auto wake = last_activity_ + idle;
    if (!logged_in_) wake = std::min(wake, signed_out_since_ + login);
    // A client whose password is being checked waits for us, however long
    // the queue of checks is: no limit of its own runs out meanwhile. The
    // answer wakes this again.
    if (checking_) wake = Clock::time_point::max();
    idle_timer_.expires_at(wake);
    co_await idle_timer_.async_wait(kTuple);
    if (closed_) co_return;
    if (checking_) continue;
    if (!logged_in_ && Clock::now() >= signed_out_since_ + login) {
      srv_->log().Warn("Sign-in timeout",
                       {{"remote", remote_},
                        {"client_id", id_},
                        {"duration", static_cast<int64_t>(set_.login_timeout.count())}});
      co_await SendAndClose(421, "Sign-in timeout (" + std::to_string(set_.login_timeout.count()) +
                                     " seconds): closing control connection");
      co_return;
    }
    if (transfer_active_ && xfer_bytes_.last() > last_activity_) {
      // A transfer is activity up to its last byte: one that stalls is cut
      // an idle period after that byte.
      last_activity_ = xfer_bytes_.last();
      continue;
    }
    if (Clock::now() < last_activity_ + idle) continue;
    srv_->log().Info("Client IDLE timeout",
                     {{"remote", remote_},
                      {"client_id", id_},
                      {"duration", static_cast<int64_t>(set_.idle_timeout.count())}});
    co_await SendAndClose(421, "Command timeout (" + std::to_string(set_.idle_timeout.count()) +
                                   " seconds): closing control connection");
    co_return;
  }
}

Task<void> Session::SendAndClose(int code, std::string text) {
  {
    // A client that does not read must not keep the connection open.
    Deadline deadline(strand_, std::chrono::seconds(5), [this] { CloseNow(); });
    co_await Send(code, std::move(text));
  }
  CloseNow();
}

Task<void> Session::Handle(std::string line) {
  if (!logged_in_ && ++commands_before_login_ > set_.max_commands_before_login) {
    srv_->log().Warn("Too many commands before sign-in", {{"remote", remote_}});
    co_await Send(421, "Too many commands before sign-in; closing control connection");
    CloseNow();
    co_return;
  }
  std::size_t sp = line.find(' ');
  std::string name = Upper(std::string_view(line).substr(0, sp));
  std::string arg = sp == std::string::npos ? std::string() : line.substr(sp + 1);
  // Only ABOR and STAT are heard while a transfer runs; the rest wait for it.
  if (transfer_active_ && name != "ABOR" && name != "STAT") co_await WaitTransfer();
  if (closed_) co_return;
  const Command* cmd = FindCommand(name);
  if (cmd == nullptr) {
    std::string text = name.empty() ? "Empty command" : "Command not implemented: " + name;
    co_await Send(name.empty() ? 500 : 502, text);
    co_return;
  }
  if (HasForbiddenByte(arg)) {
    co_await Send(501, "CR, LF and NUL are not allowed in arguments");
    co_return;
  }
  if ((cmd->flags & kLogin) && !logged_in_) {
    co_await Send(530, "Please login with USER and PASS");
    co_return;
  }
  if ((cmd->flags & kArg) && arg.empty()) {
    co_await Send(501, "Missing argument");
    co_return;
  }
  if (name != "RNTO" && name != "RNFR") rename_from_.reset();
  if (cmd->flags & (kTransfer | kBeside)) {
    StartTransfer(cmd->fn, std::move(arg), (cmd->flags & kTransfer) != 0);
    co_return;
  }
  co_await (this->*(cmd->fn))(std::move(arg));
}

void Session::StartTransfer(Handler fn, std::string arg, bool data) {
  transfer_active_ = true;
  abort_ = false;
  xfer_bytes_ = 0;
  if (data) {
    // The transfer bounds its own wait for the data connection.
    ++pasv_gen_;
    pasv_timer_.cancel();
  }
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, fn, arg = std::move(arg), data]() mutable -> Task<void> {
        co_await (self.get()->*fn)(std::move(arg));
        self->data_.reset();
        self->transfer_active_ = false;
        self->transfer_done_.cancel();
        // A passive listener whose expiry came while this ran gets its time again.
        if (!data && self->pasv_ && !self->closed_) self->ExpirePassiveLater();
      },
      srv_->Completion("transfer"));
}

}  // namespace varuzozor::ftpd::engine

// Commands of sign-in and session state: USER, PASS, QUIT, REIN, the TLS
// commands AUTH, PBSZ and PROT, and FEAT, OPTS, SYST, NOOP, ALLO, TYPE, MODE,
// STRU and STAT (HELP, which lists the command table, is in session.cc).
// See session.h.
#include "ftpd/engine/session.h"

#include <boost/asio/co_spawn.hpp>

namespace varuzozor::ftpd::engine {

Task<void> Session::CmdUser(std::string arg) {
  if (set_.tls_required == TLSRequirement::kMandatoryEncryption && !ctrl_.tls()) {
    co_await Send(530, "TLS is required: use AUTH TLS before signing in");
    co_return;
  }
  // A new sign-in replaces the old one, which ends here: a failed password
  // must not leave the earlier account signed in.
  SignOut();
  user_ = std::move(arg);
  user_given_ = true;
  co_await Send(331, "User name okay, need password");
}

Task<void> Session::CmdPass(std::string arg) {
  if (set_.tls_required == TLSRequirement::kMandatoryEncryption && !ctrl_.tls()) {
    co_await Send(530, "TLS is required: use AUTH TLS before signing in");
    co_return;
  }
  if (!user_given_) {
    co_await Send(503, "Login with USER first");
    co_return;
  }
  user_given_ = false;
  AuthAnswer answer = co_await CheckPassword(std::move(arg));
  if (closed_) co_return;
  if (!answer) {
    // Too many sign-ins wait, or the server is stopping.
    co_await SendAndClose(421, "Sign-in is not available right now; try again later");
    co_return;
  }
  auto& fs = *answer;
  if (!fs.ok()) {
    if (++login_failures_ >= set_.max_login_failures) {
      co_await Send(530, fs.status().message());
      srv_->log().Warn("Too many failed sign-ins", {{"remote", remote_}});
      CloseNow();
      co_return;
    }
    co_await Send(530, fs.status().message());
    co_return;
  }
  fs_ = std::move(*fs);
  logged_in_ = true;
  ShowAccount();
  login_failures_ = 0;
  cwd_.assign(1, '/');  // not = "/": g++ 12 warns (-Wrestrict) on that in a coroutine
  co_await Send(230, "Password ok, continue");
}

Task<Session::AuthAnswer> Session::CheckPassword(std::string pass) {
  Driver* driver = srv_->driver();
  std::shared_ptr<ClientContext> client = client_;
  auto check = std::make_shared<Handoff<AuthAnswer>>(strand_);
  Server::Impl* srv = srv_;
  srv->AuthStarted();
  bool async = driver->AuthUserAsync(client, user_, pass, [check, srv](AuthAnswer a) {
    Handoff<AuthAnswer>::Give(check, std::move(a));
    srv->AuthEnded();
  });
  if (!async) {
    srv->AuthEnded();
    auto pool_job = InPool([driver, client, user = user_, pass = std::move(pass)] {
      return driver->AuthUser(client, user, pass);
    });
    auto fs = co_await std::move(pool_job);
    co_return AuthAnswer(std::move(fs));
  }
  checking_ = true;
  CloseOnHangUp(check);
  AuthAnswer answer = co_await check->Wait();
  checking_ = false;
  // The answer is activity, and the limits run again from here.
  last_activity_ = Clock::now();
  idle_timer_.cancel();
  co_return answer;
}

void Session::CloseOnHangUp(std::shared_ptr<Handoff<AuthAnswer>> check) {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, check]() -> Task<void> {
        asio::steady_timer pause(self->strand_);
        while (!check->ready() && !self->closed_) {
          auto [ec] = co_await self->ctrl_.sock().async_wait(tcp::socket::wait_read, kTuple);
          if (ec || check->ready() || self->closed_) co_return;
          if (PeerHungUp(self->ctrl_.sock().native_handle())) {
            self->CloseNow();
            co_return;
          }
          // The client sent more before the answer: its bytes stay for the
          // command loop, and the connection is looked at again in a moment.
          pause.expires_after(std::chrono::milliseconds(500));
          co_await pause.async_wait(kTuple);
        }
      },
      srv_->Completion("hang-up watch"));
}

Task<void> Session::CmdQuit(std::string) {
  co_await Send(221, "Goodbye");
  quit_ = true;
}

void Session::SignOut() {
  const bool was_in = logged_in_;
  // A passive listener counts against the account it was opened for.
  ClearDataSetup();
  logged_in_ = false;
  fs_.reset();
  cwd_.assign(1, '/');  // not = "/": g++ 12 warns (-Wrestrict) on that
  if (!was_in) return;
  ShowAccount();
  SignedOut();
  std::shared_ptr<ClientContext> client = client_;
  Quick([this, &client] { srv_->driver()->ClientSignedOut(client); });
}

Task<void> Session::CmdRein(std::string) {
  SignOut();
  user_given_ = false;
  user_.clear();
  rest_ = 0;
  allo_.reset();
  rename_from_.reset();
  co_await Send(220, "Service ready for new user");
}

Task<void> Session::CmdAuth(std::string arg) {
  std::string mech = Upper(arg);
  if (mech != "TLS" && mech != "TLS-C" && mech != "SSL" && mech != "TLS-P") {
    co_await Send(504, "Unsupported security mechanism");
    co_return;
  }
  if (ctrl_.tls()) {
    co_await Send(503, "TLS is already in use");
    co_return;
  }
  co_await AuthTLS(std::move(mech));
}

Task<void> Session::AuthTLS(std::string mech) {
  auto ctx = TLS();
  if (!ctx.ok()) {
    co_await Send(534, ctx.status().message());
    co_return;
  }
  co_await Send(234, "AUTH command ok. Expecting TLS Negotiation.");
  // Commands sent in the clear behind AUTH must not pass as protected ones.
  rlen_ = 0;
  Deadline deadline(strand_, set_.connection_timeout, [this] { CloseNow(); });
  base::Status st = co_await ctrl_.StartTLS(ctx->get(), tls_tag_);
  if (!st.ok()) {
    srv_->log().Warn("TLS handshake failed", {{"remote", remote_}, {"error", st.message()}});
    CloseNow();
    co_return;
  }
  ShowAccount();
  pbsz_ = false;
  // Data protection starts with PROT P, whatever the mechanism's name: a
  // client that takes AUTH SSL for protected data gets a clear 521 at its
  // first transfer instead of a data connection waiting for a handshake.
  prot_private_ = false;
}

Task<void> Session::CmdPbsz(std::string arg) {
  if (!ctrl_.tls()) {
    co_await Send(503, "PBSZ needs a TLS control connection");
    co_return;
  }
  pbsz_ = true;
  co_await Send(200, "PBSZ=0");
}

Task<void> Session::CmdProt(std::string arg) {
  if (!ctrl_.tls()) {
    co_await Send(503, "PROT needs a TLS control connection");
    co_return;
  }
  std::string level = Upper(arg);
  if (level == "P") {
    prot_private_ = true;
    co_await Send(200, "PROT now Private");
  } else if (level == "C") {
    if (TLSRequired()) {
      // The client wants clear data: its transfers get a clear 521 until it
      // asks for PROT P, rather than a data connection that waits for a
      // handshake the client will never start.
      prot_private_ = false;
      co_await Send(534, "Data connections must be encrypted on this server");
      co_return;
    }
    prot_private_ = false;
    co_await Send(200, "PROT now Clear");
  } else {
    co_await Send(536, "PROT " + level + " is not supported");
  }
}

Task<void> Session::CmdFeat(std::string) {
  std::string text = "Features:\n";
  if (TLSRequired() || TLS().ok()) text += " AUTH TLS\n PBSZ\n PROT\n";
  text += " EPRT\n EPSV\n HASH " + FeatHash(hash_alg_) + "\n MDTM\n MFMT\n MLST " +
          FeatFacts(facts_) +
          "\n REST STREAM\n SIZE\n TVFS\n UTF8\n XMD5\n XSHA1\n XSHA256\n XSHA512\nEnd";
  co_await Send(211, text);
}

Task<void> Session::CmdOpts(std::string arg) {
  std::size_t sp = arg.find(' ');
  std::string opt = Upper(std::string_view(arg).substr(0, sp));
  std::string value = sp == std::string::npos ? std::string() : arg.substr(sp + 1);
  if (opt == "UTF8" || opt == "UTF-8") {
    // Names are always UTF-8; switching it off changes nothing.
    co_await Send(200, "UTF8 set to on");
  } else if (opt == "MLST") {
    co_await Send(200, "MLST OPTS " + SetFacts(facts_, value));
  } else if (opt == "HASH") {
    // Without a value: the algorithm HASH uses now.
    if (!value.empty()) {
      auto alg = base::ParseHashAlgorithm(value);
      if (!alg) {
        co_await Send(504, "Unknown algorithm, current selection not changed");
        co_return;
      }
      hash_alg_ = *alg;
    }
    co_await Send(200, std::string(base::HashIanaName(hash_alg_)));
  } else {
    co_await Send(501, "Unknown option " + opt);
  }
}

Task<void> Session::CmdSyst(std::string) { co_await Send(215, "UNIX Type: L8"); }
Task<void> Session::CmdNoop(std::string) { co_await Send(200, "NOOP ok"); }
Task<void> Session::CmdAllo(std::string arg) {
  // "ALLO size [R record]": the size is kept to judge how the next upload ends.
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(arg.c_str(), &end, 10);
  if (!arg.empty() && isdigit(static_cast<unsigned char>(arg[0])) && errno == 0 &&
      (*end == '\0' || *end == ' ')) {
    allo_ = v;
  } else {
    allo_.reset();
  }
  co_await Send(202, "No storage allocation necessary");
}

Task<void> Session::CmdType(std::string arg) {
  std::string t = Upper(arg);
  // Every transfer is binary; "A" is accepted because clients ask for it.
  if (t == "I" || t == "L 8" || t == "A" || t == "A N") {
    co_await Send(200, "Type set to " + t.substr(0, 1));
  } else {
    co_await Send(504, "Type not supported: " + t);
  }
}

Task<void> Session::CmdMode(std::string arg) {
  if (Upper(arg) == "S") {
    co_await Send(200, "Mode set to S");
  } else {
    co_await Send(504, "Only stream mode is supported");
  }
}

Task<void> Session::CmdStru(std::string arg) {
  if (Upper(arg) == "F") {
    co_await Send(200, "Structure set to F");
  } else {
    co_await Send(504, "Only file structure is supported");
  }
}

Task<void> Session::CmdStat(std::string arg) {
  if (transfer_active_) {
    co_await Send(213, "Transferring " + xfer_path_ + ": " + std::to_string(xfer_bytes_) +
                           " bytes so far");
    co_return;
  }
  if (arg.empty()) {
    std::string text = set_.banner + " FTP server status:\n Connected to " + remote_ +
                       "\n Logged in as " + user_ + "\n TYPE: BINARY, MODE: STREAM" +
                       "\n Control connection: " + (ctrl_.tls() ? "TLS" : "plain") +
                       "\n Data connections: " + (prot_private_ ? "TLS" : "plain") +
                       "\nEnd of status";
    co_await Send(211, text);
    co_return;
  }
  co_await Listing("STAT", std::move(arg));
}

}  // namespace varuzozor::ftpd::engine

#include "sftpd/connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/memory.h"
#include "sftpd/tcp.h"
#include "sftpd/wire.h"
#include "vfs/vfs.h"

namespace varuzozor::sftpd {

namespace {

constexpr int kMaxAuthAttempts = 3;
constexpr std::size_t kMaxChannels = 10;
// Replies waiting for the client's window; above this a channel stops
// reading requests until the client has taken some.
constexpr std::size_t kOutputHighWater = 4 << 20;
// The same for all channels of a connection together.
constexpr std::size_t kConnectionOutputHighWater = 16 << 20;
// Bytes handed to libssh per write call. libssh copies every packet of a
// call into the socket's output buffer before sending any of it, and that
// buffer never shrinks: one call with a whole 2 MiB window would keep 2 MiB
// per connection for good, and the client would wait for all of it to be
// encrypted before it sees the first byte. Just under 64 KiB, so that the
// chunk with its packet headers still fits a 64 KiB buffer (libssh sizes its
// buffers in powers of two).
constexpr std::size_t kWriteChunk = 63 << 10;
// Burst buffers are given back once a connection has been quiet this long;
// freeing them between the bursts of one transfer would only churn memory.
constexpr auto kIdleTrim = std::chrono::seconds(1);
// What libssh may hold for one channel, unread. libssh 0.10 takes channel
// data past the window it granted (and keeps it), so the limit is ours: its
// window never grows past 1,280,000 bytes, and it grows the window again only
// once the window and the unread bytes together fall below half of that, so
// a client that keeps to its window leaves at most 1,920,000 bytes with it
// (as long as every read takes all there is). One packet more is allowed;
// a client past that has ignored its window and is dropped.
constexpr std::size_t kWindowMost = 1280000 + 640000;
constexpr std::size_t kChannelInputLimit = kWindowMost + (256 << 10);

}  // namespace

int Server::Connection::OnPassword(ssh_session, const char* user, const char* password,
                                   void* self) {
  return static_cast<Connection*>(self)->Password(user, password);
}

int Server::Connection::OnPublicKey(ssh_session, const char* user, ssh_key key, char state,
                                    void* self) {
  return static_cast<Connection*>(self)->PublicKey(user, key, state);
}

ssh_channel Server::Connection::OnChannelOpen(ssh_session, void* self) {
  return static_cast<Connection*>(self)->OpenChannel();
}

int Server::Connection::OnData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr,
                               void* ch) {
  auto* c = static_cast<Channel*>(ch);
  if (is_stderr) return static_cast<int>(len);
  return c->conn->Data(*c, static_cast<const char*>(data), len);
}

void Server::Connection::OnEof(ssh_session, ssh_channel, void* ch) {
  static_cast<Channel*>(ch)->closed = true;
}

void Server::Connection::OnClose(ssh_session, ssh_channel, void* ch) {
  auto* c = static_cast<Channel*>(ch);
  c->closed = true;
  c->client_closed = true;
}

int Server::Connection::OnSubsystem(ssh_session, ssh_channel, const char* name, void* ch) {
  auto* c = static_cast<Channel*>(ch);
  // One subsystem per channel, and only sftp.
  if (c->subsystem || std::strcmp(name, "sftp") != 0) return 1;
  c->subsystem = true;
  c->rs = std::make_unique<RequestServer>(c->conn->fs_, c->conn->log_);
  if (auto waker = c->conn->waker_) c->rs->SetWake([waker] { waker->Wake(); });
  return 0;
}

void Server::Connection::Waker::Wake() const {
  uint64_t one = 1;
  // A full counter already wakes the loop; nothing else can go wrong here.
  (void)!::write(fd, &one, sizeof one);
}

int Server::Connection::OnWake(socket_t fd, int, void*) {
  uint64_t n;
  (void)!::read(fd, &n, sizeof n);
  return 0;
}

signin::Attempt Server::Connection::Attempt(std::string name) const {
  return signin::Attempt{log_, address_, std::move(name), signin::Records{}};
}

int AuthAnswer(signin::Outcome o) {
  return o == signin::Outcome::kSignedIn ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
}

int Server::Connection::Password(const char* user, const char* password) {
  signin::Checked checked = srv_->opts_.Door->Password(Attempt(user), password);
  int answer = AuthAnswer(checked.outcome);
  if (checked.ok()) {
    checked_ = std::move(checked);
    user_ = user;
    signed_in_ = true;
  } else if (++failures_ >= kMaxAuthAttempts) {
    Kill();
  }
  return answer;
}

int Server::Connection::PublicKey(const char* user, ssh_key key, char state) {
  signin::Checked checked = srv_->opts_.Door->Key(Attempt(user), key);
  if (!checked.ok()) {
    if (++failures_ >= kMaxAuthAttempts) Kill();
    return AuthAnswer(checked.outcome);
  }
  // A probe (a key offered without its signature) is only told that the key
  // would do; the signed offer signs in.
  if (state == SSH_PUBLICKEY_STATE_VALID) {
    checked_ = std::move(checked);
    user_ = user;
    signed_in_ = true;
  }
  return AuthAnswer(signin::Outcome::kSignedIn);
}

ssh_channel Server::Connection::OpenChannel() {
  // A channel counts until the client has closed it, also one that we
  // closed first: libssh keeps taking data for it until then.
  if (channels_.size() >= kMaxChannels || fs_ == nullptr) return nullptr;
  ssh_channel ch = ssh_channel_new(ssh_);
  if (ch == nullptr) return nullptr;
  auto c = std::make_unique<Channel>();
  c->conn = this;
  c->ch = ch;
  c->cb.size = sizeof(ssh_channel_callbacks_struct);
  c->cb.userdata = c.get();
  c->cb.channel_data_function = OnData;
  c->cb.channel_eof_function = OnEof;
  c->cb.channel_close_function = OnClose;
  c->cb.channel_subsystem_request_function = OnSubsystem;
  c->cb.channel_exec_request_function = Refuse;
  c->cb.channel_shell_request_function = RefuseShell;
  c->cb.channel_pty_request_function = RefusePty;
  c->cb.channel_env_request_function = RefuseEnv;
  ssh_callbacks_init(&c->cb);
  ssh_set_channel_callbacks(ch, &c->cb);
  channels_.push_back(std::move(c));
  return ch;
}

// `data` is all that libssh holds for the channel, the new packet included.
int Server::Connection::Data(Channel& c, const char* data, uint32_t len) {
  last_activity_ = Clock::now();
  c.held = 0;
  // Nothing to serve yet, or any more: dropped.
  if (c.rs == nullptr || c.failed || c.closing) return static_cast<int>(len);
  std::size_t room = Room(c);
  if (!c.in.empty() || room == 0 || c.rs->Busy() || Paused(c)) {
    // Held back: leave the bytes with libssh, whose window then shrinks, so
    // the client slows down instead of filling our memory.
    c.held = len;
    return 0;
  }
  // Requests are served straight from libssh's buffer; an incomplete one
  // stays there until the rest arrives.
  auto used = c.rs->Serve(std::string_view(data, len), c.out, c.out.size() + room);
  if (!used.ok()) {
    log_.Warn("sftp_protocol_error", {{"error", used.status().message()}});
    c.failed = true;
    return static_cast<int>(len);
  }
  c.held = len - *used;
  return static_cast<int>(*used);
}

void Server::Connection::Pump(Channel& c) {
  if (c.rs == nullptr || c.failed) return;
  if (c.rs->Busy()) {
    // A checksum or a checked close under way, moved on once per turn of the
    // event loop. The client waits for its answer, so that counts as
    // activity.
    c.rs->Continue(c.out);
    last_activity_ = Clock::now();
    if (c.rs->Busy()) return;
  }
  if (Paused(c)) return;
  for (std::size_t room = Room(c); room > 0; room = Room(c)) {
    if (c.in.size() < kMaxPacket + 4) {
      // Take over all that libssh holds for us, never a part: a read that
      // leaves bytes behind may still grow the window, and the client could
      // then make libssh hold more than one window's worth. Straight into
      // `in`: a buffer on this thread's stack would stay resident for the
      // connection's life.
      int avail = ssh_channel_poll(c.ch, 0);
      if (avail > 0 && c.ch != nullptr && !c.failed) {
        std::size_t have = c.in.size();
        c.in.resize(have + static_cast<std::size_t>(avail));
        int n =
            ssh_channel_read_nonblocking(c.ch, c.in.data() + have, static_cast<uint32_t>(avail), 0);
        c.in.resize(have + static_cast<std::size_t>(std::max(n, 0)));
        c.held = n > 0 && n < avail ? static_cast<std::size_t>(avail - n) : 0;
      }
    }
    if (c.in.empty()) return;
    auto used = c.rs->Serve(c.in, c.out, c.out.size() + room);
    if (!used.ok()) {
      log_.Warn("sftp_protocol_error", {{"error", used.status().message()}});
      c.failed = true;
      return;
    }
    if (*used == 0) {
      // Held back by the bandwidth limit: its timer in Serve comes back.
      if (Paused(c)) return;
      if (ssh_channel_poll(c.ch, 0) <= 0) return;  // an incomplete request: wait for more
      continue;
    }
    c.in.erase(0, *used);
    if (c.rs->Busy()) return;  // the rest waits for it
  }
}

bool Server::Connection::Flush(Channel& c) {
  for (;;) {
    if (c.sent == c.sending.size()) {
      c.sending.clear();
      c.sent = 0;
      if (c.out.empty()) return true;
      std::swap(c.sending, c.out);
    }
    uint32_t window = ssh_channel_window_size(c.ch);
    if (window == 0) return true;
    if (!Writable()) {
      // Whatever libssh still holds goes out when the client has read; every
      // send arms libssh's wait for a writable socket, which wakes the event
      // loop to come back here.
      return true;
    }
    std::size_t n = std::min({c.sending.size() - c.sent, std::size_t{window}, kWriteChunk});
    int w = ssh_channel_write(c.ch, c.sending.data() + c.sent, static_cast<uint32_t>(n));
    if (w < 0) return false;
    if (w == 0) return true;
    c.sent += static_cast<std::size_t>(w);
    last_activity_ = Clock::now();
  }
}

void Server::Connection::CloseChannel(Channel& c) {
  if (c.rs) {
    c.rs->End(base::Error("the channel closed with the file still open"));
    c.rs.reset();
  }
  if (c.ch != nullptr && !c.closing) {
    if (c.subsystem && !c.failed && ssh_channel_is_open(c.ch)) {
      // Clients such as scp take a missing exit status for a failure.
      ssh_channel_request_send_exit_status(c.ch, 0);
      ssh_channel_send_eof(c.ch);
    }
    ssh_channel_close(c.ch);
    c.closing = true;
  }
  // What the client still sends is dropped by Data, so libssh keeps nothing
  // for it; the callbacks stay until the client's close arrives.
  c.in.clear();
  c.out.clear();
  c.sending.clear();
  c.sent = 0;
  c.held = 0;
}

void Server::Connection::FreeChannel(Channel& c) {
  if (c.ch == nullptr) return;
  ssh_remove_channel_callbacks(c.ch, &c.cb);
  ssh_channel_free(c.ch);
  c.ch = nullptr;
}

bool Server::Connection::WithinWindows() {
  for (const auto& c : channels_) {
    if (c->held > kChannelInputLimit) {
      log_.Warn("sftp_protocol_error",
                {{"error", "the client sent " + std::to_string(c->held) +
                               " bytes past what its window allows; the connection is closed"}});
      return false;
    }
  }
  return true;
}

bool Server::Connection::Dead() const {
  int status = ssh_get_status(ssh_);
  return (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(ssh_);
}

bool Server::Connection::SignIn() {
  const Timings& t = srv_->opts_.timings;
  auto deadline = Clock::now() + t.handshake;
  long usec = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(t.handshake).count());
  long secs = usec / 1000000;
  long rest = usec % 1000000;
  ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(ssh_, SSH_OPTIONS_TIMEOUT_USEC, &rest);
  if (!KeyExchange(ssh_, fd_, deadline)) return false;
  // The session's poll handle exists only once the transport is up.
  event_ = ssh_event_new();
  if (event_ == nullptr || ssh_event_add_session(event_, ssh_) != SSH_OK) return false;
  while (!signed_in_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || Dead()) return false;
    {
      base::MutexLock lock(fd_mu_);
      if (killed_) return false;
    }
    int rc = ssh_event_dopoll(event_, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc == SSH_ERROR) return false;
  }
  return true;
}

void Server::Connection::Run(std::shared_ptr<session::Session> sess) {
  session_ = std::move(sess);
  log_ = srv_->log_.With({{"remote", remote_}});
  log_.Info("connect");

  {
    server_cb_.size = sizeof(server_cb_);
    server_cb_.userdata = this;
    server_cb_.auth_password_function = OnPassword;
    server_cb_.auth_pubkey_function = OnPublicKey;
    server_cb_.channel_open_request_session_function = OnChannelOpen;
    ssh_callbacks_init(&server_cb_);
    ssh_set_server_callbacks(ssh_, &server_cb_);
    ssh_set_auth_methods(ssh_, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
    ssh_set_counters(ssh_, nullptr, &received_);
  }
  if (SignIn()) {
    signin::SignedIn in = srv_->opts_.Door->Enter(Attempt(user_), checked_, session_);
    log_ = in.log;
    if (in.ok()) {
      fs_ = std::move(in.fs);
      Serve();
    }
  }

  for (auto& c : channels_) {
    CloseChannel(*c);
    FreeChannel(*c);
  }
  channels_.clear();
  if (fs_) (void)fs_->Close();
  if (event_ != nullptr) {
    if (waker_) ssh_event_remove_fd(event_, waker_->fd);
    waker_.reset();
    ssh_event_remove_session(event_, ssh_);
    ssh_event_free(event_);
  }
  {
    // From here the descriptor may be reused: Kill must not touch it.
    base::MutexLock lock(fd_mu_);
    fd_open_ = false;
  }
  ssh_disconnect(ssh_);
  ssh_free(ssh_);  // closes the socket
  log_ = srv_->log_.With({{"remote", remote_}});
  log_.Info("disconnect");
}

void Server::Connection::Serve() {
  const Timings& t = srv_->opts_.timings;
  auto idle = t.idle_override.count() > 0
                  ? t.idle_override
                  : std::chrono::milliseconds(srv_->opts_.Config.idle_timeout_minutes * 60000);
  auto idle_check = std::clamp<std::chrono::milliseconds>(idle / 4, std::chrono::milliseconds(1),
                                                          std::chrono::milliseconds(30000));
  last_activity_ = Clock::now();
  auto next_keepalive = Clock::now() + t.keepalive_every;
  auto next_idle = Clock::now() + idle_check;
  bool keepalive_outstanding = false;
  uint64_t packets_at_keepalive = 0;
  int missed = 0;
  {
    // Checksum steps and the checks of closes run on pools; this is how
    // their ends get back to us.
    auto waker = std::make_shared<Waker>();
    waker->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (waker->fd >= 0 && ssh_event_add_fd(event_, waker->fd, POLLIN, OnWake, nullptr) == SSH_OK) {
      waker_ = std::move(waker);
    }
  }

  for (;;) {
    {
      base::MutexLock lock(fd_mu_);
      if (killed_) return;
    }
    // Everything that can move has moved: replies wait for the client's
    // window, requests for their last bytes. Sleep until the socket or a
    // timer has news.
    auto wake = next_keepalive;
    if (idle.count() > 0) wake = std::min(wake, next_idle);
    if (fs_->flow() != nullptr) {
      // A channel held back by a bandwidth limit resumes on this timer.
      auto now = Clock::now();
      for (const auto& c : channels_) {
        if (c->rs != nullptr && c->rs->paused_until() > now) {
          wake = std::min(wake, c->rs->paused_until());
        }
      }
    }
    // Rounded up: waking before a pause ends would only spin.
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
    int timeout = static_cast<int>(std::clamp<int64_t>(wait_ms.count(), 0, 1000));
    if (!waker_) {
      // Without a waker, checksum steps and checked closes are looked after
      // by polling.
      for (const auto& c : channels_) {
        if (c->rs && c->rs->Busy() && !c->closing && !c->failed) timeout = std::min(timeout, 2);
      }
    }
    int rc = ssh_event_dopoll(event_, timeout);
    if (rc == SSH_ERROR || Dead() || !WithinWindows()) return;

    for (std::size_t i = 0; i < channels_.size();) {
      Channel& c = *channels_[i];
      if (!c.closing && !c.failed) {
        if (!Flush(c)) c.failed = true;
        Pump(c);
        if (!Flush(c)) c.failed = true;
      }
      bool drained = c.out.empty() && c.sent == c.sending.size();
      if (!c.closing && (c.failed || c.client_closed || (c.closed && drained))) CloseChannel(c);
      if (c.closing && c.client_closed) {
        FreeChannel(c);
        channels_.erase(channels_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    if (!WithinWindows()) return;

    auto now = Clock::now();
    if (last_activity_ != trimmed_for_ && now - last_activity_ >= kIdleTrim) {
      // A quiet connection should cost little: give burst memory back.
      trimmed_for_ = last_activity_;
      for (auto& c : channels_) {
        if (!c->out.empty() || c->sent != c->sending.size()) continue;
        c->sending.clear();
        c->sent = 0;
        c->sending.Trim(0);
        c->out.Trim(0);
        if (c->in.empty()) std::string().swap(c->in);
      }
    }
    if (idle.count() > 0 && now >= next_idle) {
      next_idle = now + idle_check;
      if (now - last_activity_ >= idle) {
        log_.Info("idle_timeout", {{"minutes", srv_->opts_.Config.idle_timeout_minutes}});
        return;
      }
    }
    if (now >= next_keepalive) {
      next_keepalive = now + t.keepalive_every;
      if (keepalive_outstanding && received_.in_packets == packets_at_keepalive) {
        if (++missed >= t.keepalive_missed) {
          log_.Warn("keepalive_timeout");
          return;
        }
      } else {
        missed = 0;
      }
      packets_at_keepalive = received_.in_packets;
      keepalive_outstanding = true;
      // The first call may only collect the answer to the previous request;
      // the second then sends the next one (it does nothing while one is
      // still outstanding).
      ssh_send_keepalive(ssh_);
      ssh_send_keepalive(ssh_);
    }
  }
}

Server::Server(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.Log.With({{"proto", "sftp"}})),
      sessions_("sftp"),
      proxied_(opts_.Config.proxy_protocol),
      trusted_(guard::ParseNetworks(opts_.Config.proxy_trusted)) {
  base::KeepLargeBuffersMapped();
}

std::size_t Server::Connection::Room(const Channel& c) const {
  std::size_t total = 0;
  for (const auto& other : channels_) total += Pending(*other);
  std::size_t own = Pending(c);
  if (own >= kOutputHighWater || total >= kConnectionOutputHighWater) return 0;
  return std::min(kOutputHighWater - own, kConnectionOutputHighWater - total);
}

}  // namespace varuzozor::sftpd

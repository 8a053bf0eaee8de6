// The engine's server: reading its settings and watching the listening
// socket, starting one event loop per connection thread and the file pool,
// the accept loop that hands each client to a loop as a Session, and the
// orderly stop that closes every session. Each loop is run by exactly one
// thread, and a session stays on the loop it was given (see session.h).
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <cstring>

#include "ftpd/engine/session.h"

namespace varuzozor::ftpd::engine {

base::Status Server::Impl::Listen(std::unique_ptr<Listener> listener) {
  {
    base::MutexLock lock(mu_);
    if (listening_ || stopping_) return base::Error("ftp engine: already listening");
  }
  auto got = driver_->GetSettings();
  if (!got.ok()) return base::Wrap(got.status(), "ftp engine settings");
  settings_ = std::move(*got);
  if (!listener) {
    auto fd = ListenSocket(settings_.listen_address);
    if (!fd.ok()) return fd.status();
    listener = NewTCPListener(*fd);
  }
  if (settings_.passive_ports) {
    auto r = *settings_.passive_ports;
    if (r.first < 1 || r.last > 65535 || r.first > r.last) {
      return base::Error("ftp engine: invalid passive port range " + std::to_string(r.first) +
                         "-" + std::to_string(r.last));
    }
    ports_ = PortAllocator::New(static_cast<uint16_t>(r.first), static_cast<uint16_t>(r.last));
  }
  int per_account = settings_.passive_listeners_per_account;
  if (per_account <= 0 && settings_.passive_ports) {
    per_account = PassiveShare(settings_.passive_ports->last - settings_.passive_ports->first + 1);
  }
  // Without a range the system's ports are many, and each session holds at
  // most one listener.
  if (per_account > 0) passive_quota_ = PassiveQuota::New(per_account);
  if (!settings_.public_host.empty()) {
    error_code ec;
    auto a = asio::ip::make_address_v4(settings_.public_host, ec);
    if (!ec) {
      public_ip_ = a.to_string();
    } else {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(tcp::v4(), settings_.public_host, "", ec);
      if (ec || results.empty()) {
        return base::Error("ftp engine: public host " + settings_.public_host +
                           " has no IPv4 address");
      }
      public_ip_ = results.begin()->endpoint().address().to_string();
    }
  }
  if (settings_.tls_required != TLSRequirement::kClearOrEncrypted) {
    auto ctx = driver_->GetTLSConfig();
    if (!ctx.ok()) return base::Wrap(ctx.status(), "ftp engine");
  }
  settings_.io_threads = std::max(1, settings_.io_threads);
  settings_.file_threads = std::max(1, settings_.file_threads);
  settings_.max_login_failures = std::max(1, settings_.max_login_failures);

  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  std::string addr;
  if (::getsockname(listener->fd(), reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    tcp::endpoint ep;
    std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, ep.capacity()));
    ep.resize(len);
    addr = EndpointText(ep);
  }
  listen_wait_ = std::make_unique<asio::posix::stream_descriptor>(ioc_);
  error_code ec;
  listen_wait_->assign(listener->fd(), ec);
  if (ec) return NetError("ftp engine: watching the listener", ec);
  listener_ = std::move(listener);
  base::MutexLock lock(mu_);
  addr_ = addr;
  listening_ = true;
  return base::OkStatus();
}

base::Status Server::Impl::Start() {
  std::lock_guard lifecycle(lifecycle_mu_);
  {
    base::MutexLock lock(mu_);
    if (!listening_) return base::Error("ftp engine: not listening");
    if (stopping_) return base::Error("ftp engine: stopped");
    if (started_) return base::OkStatus();
    started_ = true;
  }
  pool_ = std::make_unique<asio::thread_pool>(settings_.file_threads);
  for (int i = 1; i < settings_.io_threads; ++i) {
    more_ioc_.push_back(std::make_unique<asio::io_context>(1));
    // Makes the loop's reactor (and its descriptors) now, not with its first
    // client, so the server's descriptor count is steady from the start.
    asio::steady_timer reactor_now(*more_ioc_.back());
  }
  for (std::size_t i = 0; i < Loops(); ++i) work_.push_back(asio::make_work_guard(Loop(i)));
  asio::co_spawn(ioc_, AcceptLoop(), Completion("accept"));
  for (std::size_t i = 0; i < Loops(); ++i) {
    asio::io_context* ctx = &Loop(i);
    threads_.emplace_back([this, ctx] {
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          log().Error("Engine task failed", {{"error", e.what()}});
        }
      }
    });
  }
  return base::OkStatus();
}

base::Status Server::Impl::Serve() {
  VZ_RETURN_IF_ERROR(Start());
  base::MutexLock lock(mu_);
  while (!stopped_) cv_.wait(mu_);
  return base::OkStatus();
}

base::Status Server::Impl::Stop() {
  std::lock_guard lifecycle(lifecycle_mu_);
  std::vector<std::shared_ptr<Session>> live;
  {
    base::MutexLock lock(mu_);
    if (stopping_) {
      while (!stopped_) cv_.wait(mu_);
      return base::OkStatus();
    }
    stopping_ = true;
    if (!started_) {
      stopped_ = true;
      if (listen_wait_) listen_wait_->release();
      listen_wait_.reset();
      listener_.reset();
      cv_.notify_all();
      return base::OkStatus();
    }
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  asio::post(ioc_, [this] {
    error_code ec;
    if (listen_wait_) listen_wait_->cancel(ec);
  });
  for (auto& s : live) s->PostClose();
  live.clear();
  {
    base::MutexLock lock(mu_);
    // Sessions end once their file calls return.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sessions_.empty() && std::chrono::steady_clock::now() < until) {
      cv_.wait_until(mu_, until);
    }
    // A sign-in the driver still checks answers into a session's loop; the
    // driver drops those of closed connections unchecked, so this is short.
    while (auths_ > 0) cv_.wait(mu_);
  }
  work_.clear();
  for (std::size_t i = 0; i < Loops(); ++i) Loop(i).stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  if (pool_) pool_->join();
  // A checksum step still on the shared pool hands its result to one of the
  // loops: they must outlive it. Steps are short.
  while (checksum_steps_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (listen_wait_) {
    listen_wait_->release();
    listen_wait_.reset();
  }
  listener_.reset();
  base::MutexLock lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  return base::OkStatus();
}

bool Server::Impl::MayLogPortShortage() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t last = port_shortage_logged_.load();
  if (last != 0 && now - last < 60) return false;
  return port_shortage_logged_.compare_exchange_strong(last, now);
}

void Server::Impl::Forget(uint32_t id) {
  base::MutexLock lock(mu_);
  sessions_.erase(id);
  cv_.notify_all();
}

Task<void> Server::Impl::AcceptLoop() {
  asio::steady_timer pause(ioc_);
  while (true) {
    auto [ec] = co_await listen_wait_->async_wait(asio::posix::descriptor_base::wait_read, kTuple);
    if (ec) co_return;
    {
      base::MutexLock lock(mu_);
      if (stopping_) co_return;
    }
    // Drain the whole queue: a burst of clients must not wait a turn each.
    while (true) {
      auto accepted = listener_->Accept();
      if (accepted.ok()) {
        StartSession(std::move(*accepted));
        continue;
      }
      int e = base::ErrnoOf(accepted.status());
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      log().Error("Accept failed", {{"error", accepted.status().message()}});
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors: give sessions a moment to end instead of spinning.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(kTuple);
      }
      break;
    }
  }
}

void Server::Impl::StartSession(Accepted accepted) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(accepted.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(accepted.fd);
    return;
  }
  Strand strand = Loop(next_ioc_++ % Loops()).get_executor();
  tcp::socket sock(strand);
  error_code ec;
  sock.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), accepted.fd, ec);
  if (ec) {
    ::close(accepted.fd);
    return;
  }
  uint32_t id = next_id_.fetch_add(1);
  if (id == 0) id = next_id_.fetch_add(1);
  auto session = std::make_shared<Session>(this, id, strand, std::move(sock),
                                           std::move(accepted.remote), std::move(accepted.hold),
                                           std::move(accepted.admit));
  {
    base::MutexLock lock(mu_);
    sessions_[id] = session;
  }
  asio::co_spawn(
      strand, [session]() -> Task<void> { co_await session->Run(); }, Completion("session"));
}

// ---------------------------------------------------------------------------
// Server

Server::Server(Driver* driver) : impl_(std::make_unique<Impl>(driver)) {}
Server::~Server() = default;
base::Status Server::Listen() { return impl_->Listen(nullptr); }
base::Status Server::Listen(std::unique_ptr<Listener> listener) {
  if (!listener) return base::Error("ftp engine: no listener");
  return impl_->Listen(std::move(listener));
}
base::Status Server::Serve() { return impl_->Serve(); }
base::Status Server::Start() { return impl_->Start(); }
base::Status Server::Stop() { return impl_->Stop(); }
std::string Server::Addr() const { return impl_->Addr(); }
std::size_t Server::ClientCount() const { return impl_->ClientCount(); }

}  // namespace varuzozor::ftpd::engine

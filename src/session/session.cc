#include "session/session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/random.h"

namespace varuzozor::session {

namespace {

// 6 random bytes as 12 lower-case hexadecimal characters, high nibble first.
std::string NewID() {
  unsigned char b[6];
  base::Status s = base::RandomBytes(b, sizeof b);
  if (!s.ok()) {
    // Without randomness no id can be trusted to be unique; nothing to fall back on.
    std::fprintf(stderr, "session: %s\n", s.message().c_str());
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(12, '0');
  for (int i = 0; i < 6; ++i) {
    id[2 * i] = kHex[b[i] >> 4];
    id[2 * i + 1] = kHex[b[i] & 0xf];
  }
  return id;
}

base::SysTime SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace

boost::json::object ToJson(const Info& info) {
  boost::json::object o;
  o["id"] = info.ID;
  o["server"] = info.Server;
  o["protocol"] = info.Protocol;
  o["remote"] = info.Remote;
  o["user"] = info.User;
  o["since"] = base::FormatRFC3339Nano(base::LocalTimestamp(info.Since));
  o["bytes_up"] = info.BytesUp;
  o["bytes_down"] = info.BytesDown;
  o["files"] = info.Files;
  if (info.Transfer) {
    const TransferInfo& t = *info.Transfer;
    boost::json::object x;
    x["path"] = t.Path;
    x["direction"] = t.Upload ? "upload" : "download";
    x["bytes"] = t.Bytes;
    if (t.Size >= 0) x["size"] = t.Size;
    x["bytes_per_second"] = t.BytesPerSecond;
    o["transfer"] = std::move(x);
  }
  return o;
}

Session::Session(std::string id, std::string protocol, std::string remote, base::SysTime since,
                 std::function<void()> close)
    : id_(std::move(id)),
      protocol_(std::move(protocol)),
      remote_(std::move(remote)),
      since_(since),
      close_(std::move(close)) {}

std::string Session::User() const {
  base::MutexLock lock(user_mu_);
  return user_;
}

void Session::SetUser(std::string name) {
  base::MutexLock lock(user_mu_);
  user_ = std::move(name);
}

Info Session::Info() const {
  session::Info info;
  info.ID = id_;
  info.Protocol = protocol_;
  info.Remote = remote_;
  info.User = User();
  info.Since = since_;
  info.BytesUp = up_.load(std::memory_order_relaxed);
  info.BytesDown = down_.load(std::memory_order_relaxed);
  info.Files = files_.load(std::memory_order_relaxed);

  using Clock = std::chrono::steady_clock;
  // The speed is measured between two samples that readers of the list take,
  // the older at least kWindow before: a window of a few seconds.
  constexpr auto kWindow = std::chrono::seconds(2);
  const Clock::time_point now = Clock::now();
  base::MutexLock lock(transfer_mu_);
  if (open_.empty()) return info;
  const Open& cur = open_.back();
  const int64_t bytes = cur.t->bytes.load(std::memory_order_relaxed);
  if (newer_.t != cur.t.get()) {
    older_ = Sample{cur.t.get(), cur.began, 0};
    newer_ = Sample{cur.t.get(), now, bytes};
  } else if (now - newer_.at >= kWindow) {
    older_ = newer_;
    newer_ = Sample{cur.t.get(), now, bytes};
  }
  TransferInfo t;
  t.Path = cur.t->path;
  t.Upload = cur.t->upload;
  t.Bytes = bytes;
  t.Size = cur.t->size;
  const double seconds = std::chrono::duration<double>(now - older_.at).count();
  if (seconds > 0.05) {
    t.BytesPerSecond = static_cast<int64_t>(static_cast<double>(bytes - older_.bytes) / seconds);
  }
  info.Transfer = std::move(t);
  return info;
}

void Session::TransferBegan(std::shared_ptr<const vfs::Transfer> t) {
  base::MutexLock lock(transfer_mu_);
  open_.push_back(Open{std::move(t), std::chrono::steady_clock::now()});
}

void Session::TransferEnded(const vfs::Transfer* t) {
  base::MutexLock lock(transfer_mu_);
  std::erase_if(open_, [t](const Open& o) { return o.t.get() == t; });
}

Registry::Registry(std::string protocol, Clock now)
    : protocol_(std::move(protocol)), now_(now ? std::move(now) : Clock(SystemNow)) {}

std::shared_ptr<Session> Registry::Add(std::string remote, std::function<void()> close) {
  const base::SysTime since = now_();
  while (true) {
    // Drawn outside the lock; a clash (one in 2^48) just draws again.
    std::string id = NewID();
    base::MutexLock lock(mu_);
    if (m_.count(id) != 0) continue;
    std::shared_ptr<Session> s(
        new Session(id, protocol_, std::move(remote), since, std::move(close)));
    m_.emplace(std::move(id), s);
    return s;
  }
}

void Registry::Remove(const Session& s) {
  base::MutexLock lock(mu_);
  auto it = m_.find(s.ID());
  if (it != m_.end() && it->second.get() == &s) m_.erase(it);
}

std::size_t Registry::Len() const {
  base::MutexLock lock(mu_);
  return m_.size();
}

std::vector<std::shared_ptr<Session>> Registry::Snapshot() const {
  base::MutexLock lock(mu_);
  std::vector<std::shared_ptr<Session>> out;
  out.reserve(m_.size());
  for (const auto& [id, s] : m_) out.push_back(s);
  return out;
}

std::vector<Info> Registry::List() const {
  std::vector<Info> out;
  for (const auto& s : Snapshot()) out.push_back(s->Info());
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) {
    return a.Since != b.Since ? a.Since < b.Since : a.ID < b.ID;
  });
  return out;
}

bool Registry::Disconnect(std::string_view id) {
  std::shared_ptr<Session> s;
  {
    base::MutexLock lock(mu_);
    auto it = m_.find(std::string(id));
    if (it == m_.end()) return false;
    s = it->second;
  }
  if (s->close_) s->close_();
  return true;
}

void Registry::CloseAll() {
  for (const auto& s : Snapshot()) {
    if (s->close_) s->close_();
  }
}

}  // namespace varuzozor::session

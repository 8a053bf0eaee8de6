// The election: claims, renewals, release.
#include "cluster/lease.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>

#include "base/file.h"
#include "base/json.h"
#include "cluster/records.h"

namespace varuzozor::cluster {

using base::Error;
using base::ErrnoError;
using base::Status;
using base::Wrap;

namespace {

constexpr std::size_t kMaxLeaseBytes = 64 << 10;
constexpr const char* kClaimPrefix = "claim.";

// The epoch of a claim file's name: decimal, no leading zeros, no sign.
std::optional<uint64_t> ClaimEpoch(std::string_view name) {
  if (name.rfind(kClaimPrefix, 0) != 0) return std::nullopt;
  std::string_view digits = name.substr(std::char_traits<char>::length(kClaimPrefix));
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits[0] == '0')) {
    return std::nullopt;
  }
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Status MakeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return base::OkStatus();
  int err = errno;
  if (err == EEXIST && base::IsDirectory(path)) return base::OkStatus();
  return ErrnoError("creating " + path, err);
}

}  // namespace

// Other machines write this folder too: a link planted at one of our file
// names must not send the write to a file of this machine. (Removing the link
// first would leave a moment without a lease file, which others may claim.)
Status WriteJsonFile(const std::string& path, const boost::json::value& v) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error(path + " is a symbolic link; it is not written through");
  }
  base::AtomicWriteOptions opt;
  opt.temp_prefix = "tmp-";  // ".tmp-<random>.tmp"
  opt.mode = 0600;
  opt.keep_attributes = false;
  return base::WriteFileAtomic(path, base::ToJson(v), opt);
}

Lease::Lease(std::string dir, std::string id, std::string name, std::chrono::nanoseconds ttl,
             Clock now)
    : dir_(std::move(dir)),
      id_(std::move(id)),
      name_(std::move(name)),
      ttl_(ttl),
      now_(std::move(now)) {}

base::Result<std::unique_ptr<Lease>> Lease::New(const std::string& data_dir, std::string id,
                                                std::string name, std::chrono::nanoseconds ttl,
                                                Clock now) {
  // The ID names this node's status record: keep it a plain file name.
  if (id.empty() || id.size() > 64 || id.find_first_of("/\\") != std::string::npos ||
      id[0] == '.') {
    return Error("cluster node id " + base::Quote(id) + " is not a plain name");
  }
  if (ttl <= std::chrono::nanoseconds::zero()) ttl = kDefaultTTL;
  if (!now) now = SystemNow;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return Error("creating " + data_dir + ": " + ec.message());
  std::string dir = data_dir + "/cluster";
  VZ_RETURN_IF_ERROR(MakeDir(dir));
  VZ_RETURN_IF_ERROR(MakeDir(dir + "/nodes"));
  return std::unique_ptr<Lease>(
      new Lease(std::move(dir), std::move(id), std::move(name), ttl, std::move(now)));
}

std::string Lease::ClaimPath(uint64_t e) const {
  return dir_ + "/" + kClaimPrefix + std::to_string(e);
}

std::string Lease::NodePath() const { return dir_ + "/nodes/" + id_ + ".json"; }

bool Lease::Held() const {
  int64_t until = until_.load(std::memory_order_acquire);
  if (until == kNoLease) return false;
  return now_().mono.count() <= until;
}

void Lease::Publish() {
  until_.store(held_ ? (last_ok_ + ttl_ / 2).count() : kNoLease, std::memory_order_release);
}

base::Result<uint64_t> Lease::HighestClaim() {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return ErrnoError("listing " + dir_, errno);
  uint64_t high = 0;
  while (dirent* e = ::readdir(d)) {
    if (auto n = ClaimEpoch(e->d_name); n && *n > high) high = *n;
  }
  ::closedir(d);
  return high;
}

bool Lease::ClaimExists(uint64_t e) {
  struct stat st;
  return ::lstat(ClaimPath(e).c_str(), &st) == 0;
}

base::Result<Lease::Read> Lease::ReadLease() {
  const std::string path = dir_ + "/lease.json";
  Read r;
  auto data = base::ReadFileLimited(path, kMaxLeaseBytes);
  const int err = data.ok() ? 0 : base::ErrnoOf(data.status());
  // An oversized file (no errno) is as corrupt as one with garbage in it.
  if (err != 0 && err != ENOENT) return data.status();
  std::optional<Info> info;
  if (data.ok()) {
    auto parsed = base::ParseJson(*data, base::JsonLimits{kMaxLeaseBytes, 4});
    if (parsed.ok()) info = DecodeInfo(*parsed);
  }
  if (info) {
    r.found = true;
    r.info = std::move(*info);
    return r;
  }
  if (err == ENOENT) return r;  // no lease yet: the first claim is of epoch 1
  // Corrupt: a new claim must go above every epoch ever claimed. (Not for an
  // absent file, which is open at once: a claim in flight would make a
  // second node claim the epoch after it, and both would win.)
  VZ_ASSIGN_OR_RETURN(r.info.Epoch, HighestClaim());
  r.found = true;
  return r;
}

Status Lease::WriteLease(Info* info) {
  info->Written = now_().wall;
  return WriteJsonFile(dir_ + "/lease.json", info->ToJson());
}

Status Lease::Step(State* state) {
  base::MutexLock lock(mu_);
  State st;
  Status err = StepLocked(&st);
  Publish();
  *state = std::move(st);
  return err.ok() ? err : Wrap(err, "lease");
}

Status Lease::StepLocked(State* st) {
  if (closed_) return base::OkStatus();
  const Instant now = now_();
  const auto half = ttl_ / 2;
  if (held_ && now.mono - last_ok_ > half) {
    held_ = false;
    st->Lost = true;
  }
  auto read = ReadLease();
  if (!read.ok()) {
    st->Held = held_;
    st->Epoch = held_ ? epoch_ : (obs_ ? obs_->info.Epoch : 0);
    return read.status();
  }
  const Read& rec = *read;

  if (held_ && rec.found && rec.info.ID == id_ && rec.info.Epoch == epoch_) {
    // The step may have been held up (a slow folder, a paused process)
    // between the check above and here; and a claim of the next epoch means
    // another node saw this one silent for a whole TTL. Either way, writing
    // now could overwrite a newer holder's record.
    const Instant t = now_();
    if (t.mono - last_ok_ > half || ClaimExists(epoch_ + 1)) {
      held_ = false;
      st->Lost = true;
    } else {
      Info mine{id_, name_, epoch_, beat_ + 1, false, {}};
      Status w = WriteLease(&mine);
      st->Holder = mine;
      st->Epoch = epoch_;
      if (w.ok()) {
        beat_ = mine.Beat;
        last_ok_ = t.mono;
        role_ = "active";
        // The write may have landed after a takeover that began meanwhile.
        if (ClaimExists(epoch_ + 1)) {
          held_ = false;
          st->Lost = true;
        }
      } else {
        beat_ = mine.Beat;
        if (now_().mono - last_ok_ > half) {
          held_ = false;
          st->Lost = true;
        }
      }
      st->Held = held_;
      return w;
    }
  }
  if (held_) {
    held_ = false;
    st->Lost = true;
  }

  if (!obs_ || !(*obs_ == rec)) {
    obs_ = rec;
    obs_at_ = now.mono;
  }
  st->Holder = rec.info;
  st->Epoch = rec.info.Epoch;
  const bool own = rec.found && rec.info.ID == id_;
  const bool open = !rec.found || rec.info.Released || now.mono - obs_at_ >= ttl_;
  if (!open && !own) {
    role_ = "standby";
    return base::OkStatus();
  }
  if (rec.info.Epoch == std::numeric_limits<uint64_t>::max()) {
    return Error("the lease names epoch " + std::to_string(rec.info.Epoch) +
                 ", after which there is none to claim");
  }
  const uint64_t e = rec.info.Epoch + 1;
  const std::string claim = ClaimPath(e);
  int fd = ::open(claim.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST) {
      ReapClaim(claim, now.mono);
      return base::OkStatus();
    }
    return ErrnoError("claiming epoch " + std::to_string(e), err);
  }
  bool wrote = ::write(fd, id_.data(), id_.size()) == static_cast<ssize_t>(id_.size()) &&
               ::fsync(fd) == 0;
  int werr = errno;
  if (::close(fd) != 0 && wrote) {
    wrote = false;
    werr = errno;
  }
  if (!wrote) {
    ::unlink(claim.c_str());
    return ErrnoError("writing " + claim, werr);
  }
  std::string previous =
      (!rec.found || rec.info.Released || rec.info.ID == id_) ? "" : rec.info.Name;
  const Instant t = now_();
  Info mine{id_, name_, e, 1, false, {}};
  if (Status w = WriteLease(&mine); !w.ok()) {
    ::unlink(claim.c_str());
    return w;
  }
  auto back = ReadLease();
  if (!back.ok()) return back.status();
  if (!back->found || back->info.ID != id_ || back->info.Epoch != e) {
    st->Holder = back->info;
    st->Epoch = back->info.Epoch;
    return base::OkStatus();
  }
  held_ = true;
  epoch_ = e;
  beat_ = 1;
  last_ok_ = t.mono;
  obs_.reset();
  role_ = "active";
  st->Held = true;
  st->Epoch = e;
  st->Taken = true;
  st->Previous = std::move(previous);
  st->Holder = back->info;
  Tidy(e);
  return base::OkStatus();
}

std::chrono::nanoseconds Lease::NextStepIn(std::chrono::nanoseconds interval) const {
  base::MutexLock lock(mu_);
  if (closed_ || held_ || !obs_ || !obs_->found || obs_->info.Released) return interval;
  const auto left = obs_at_ + ttl_ - now_().mono;
  if (left <= std::chrono::nanoseconds::zero()) return interval;
  return std::min(interval, left + std::chrono::milliseconds(1));
}

void Lease::ReapClaim(const std::string& path, std::chrono::nanoseconds now) {
  auto content = base::ReadFileLimited(path, 256);
  if (!content.ok()) return;
  if (*content == id_) {
    // A claim of ours that did not complete.
    ::unlink(path.c_str());
    return;
  }
  std::string key = path;
  key.push_back('\0');
  key += *content;
  if (auto it = claim_seen_.find(key); it != claim_seen_.end()) {
    if (now - it->second > 2 * ttl_) {
      ::unlink(path.c_str());
      claim_seen_.erase(it);
    }
    return;
  }
  std::erase_if(claim_seen_, [&](const auto& kv) { return now - kv.second > 20 * ttl_; });
  claim_seen_.emplace(std::move(key), now);
}

void Lease::Tidy(uint64_t epoch) {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  std::vector<std::string> old;
  while (dirent* e = ::readdir(d)) {
    if (auto n = ClaimEpoch(e->d_name); n && *n + 2 <= epoch) old.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : old) ::unlink((dir_ + "/" + name).c_str());
}

Status Lease::Release() {
  base::MutexLock lock(mu_);
  return ReleaseLocked();
}

Status Lease::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  return ReleaseLocked();
}

Status Lease::ReleaseLocked() {
  Status err;
  if (held_) {
    held_ = false;
    auto rec = ReadLease();
    if (!rec.ok()) {
      err = rec.status();
    } else if (rec->found && rec->info.ID == id_ && rec->info.Epoch == epoch_ &&
               !ClaimExists(epoch_ + 1)) {
      Info mine{id_, name_, epoch_, beat_ + 1, true, {}};
      err = WriteLease(&mine);
      if (err.ok()) beat_ = mine.Beat;
    }
  }
  ::unlink(NodePath().c_str());
  Publish();
  return Wrap(err, "releasing the lease");
}

}  // namespace varuzozor::cluster

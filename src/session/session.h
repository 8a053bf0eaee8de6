// Live sessions of one file server.
//
// Owns: the Registry of one server's connections, so that they can be listed
// with their traffic and cut off, and the Session record of each connection,
// which is also the vfs::Meter of that connection's file system.
// Uses: base (random ids, time format), vfs (Meter, locks).
// Thread safety: a Registry may be used from any thread; its lock guards only
// the table, and close actions always run outside it, so a close that leads
// to Remove on the same registry can't deadlock. A Session's counters are
// atomic and its user name has a lock of its own: transfers and sign-ins
// update them while List reads them.
#pragma once

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/timefmt.h"
#include "vfs/vfs.h"

namespace varuzozor::session {

// The file a session is moving now, as reported.
struct TransferInfo {
  std::string Path;
  bool Upload = false;
  int64_t Bytes = 0;           // so far
  int64_t Size = -1;           // the whole file's size when known (downloads); -1 unknown
  int64_t BytesPerSecond = 0;  // over the last few seconds
};

// The reported view of one live session.
struct Info {
  std::string ID;
  int Server = 0;  // position of the server in the configuration; set by the server set
  std::string Protocol;
  std::string Remote;
  std::string User;  // "" before sign-in
  base::SysTime Since{};
  int64_t BytesUp = 0;
  int64_t BytesDown = 0;
  int64_t Files = 0;
  // The newest open transfer; none between files.
  std::optional<TransferInfo> Transfer;
};

// {"id", "server", "protocol", "remote", "user", "since" (RFC 3339 with
// fractional seconds and the local zone offset), "bytes_up", "bytes_down",
// "files"} and, during a transfer, "transfer": {"path", "direction"
// ("upload" or "download"), "bytes", "size" (omitted when unknown),
// "bytes_per_second"}.
boost::json::object ToJson(const Info& info);

class Session final : public vfs::Meter {
 public:
  // 12 lower-case hexadecimal characters, unique within the registry.
  const std::string& ID() const { return id_; }
  // The signed-in account name, or "".
  std::string User() const VZ_EXCLUDES(user_mu_);
  // Replaces the account name (FTP may sign in again on one connection).
  void SetUser(std::string name) VZ_EXCLUDES(user_mu_);

  void Uploaded(int64_t bytes) override { up_.fetch_add(bytes, std::memory_order_relaxed); }
  void Downloaded(int64_t bytes) override { down_.fetch_add(bytes, std::memory_order_relaxed); }
  void FileDone() override { files_.fetch_add(1, std::memory_order_relaxed); }
  // Open and close only: reads and writes count into the Transfer itself.
  void TransferBegan(std::shared_ptr<const vfs::Transfer> t) override VZ_EXCLUDES(transfer_mu_);
  void TransferEnded(const vfs::Transfer* t) override VZ_EXCLUDES(transfer_mu_);

  // Also samples the current transfer's progress for its speed.
  session::Info Info() const VZ_EXCLUDES(transfer_mu_, user_mu_);

 private:
  friend class Registry;
  Session(std::string id, std::string protocol, std::string remote, base::SysTime since,
          std::function<void()> close);

  const std::string id_;
  const std::string protocol_;
  const std::string remote_;
  const base::SysTime since_;
  const std::function<void()> close_;
  mutable base::Mutex user_mu_;  // only for the name; never held across a call
  std::string user_ VZ_GUARDED_BY(user_mu_);
  std::atomic<int64_t> up_{0};
  std::atomic<int64_t> down_{0};
  std::atomic<int64_t> files_{0};

  // A progress sample of the transfer shown, for its speed.
  struct Sample {
    const vfs::Transfer* t = nullptr;
    std::chrono::steady_clock::time_point at;
    int64_t bytes = 0;
  };
  struct Open {
    std::shared_ptr<const vfs::Transfer> t;
    std::chrono::steady_clock::time_point began;
  };
  // Taken at a file's open and close and by Info; never across a call.
  mutable base::Mutex transfer_mu_;
  std::vector<Open> open_ VZ_GUARDED_BY(transfer_mu_);  // at most the FS's open files
  mutable Sample older_ VZ_GUARDED_BY(transfer_mu_);
  mutable Sample newer_ VZ_GUARDED_BY(transfer_mu_);
};

// The live sessions of one server.
class Registry {
 public:
  using Clock = std::function<base::SysTime()>;

  // `protocol` is "sftp", "ftp" or "ftps"; `now` is for tests (default: the
  // system clock).
  explicit Registry(std::string protocol, Clock now = {});
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers a new connection from `remote` (host:port); `close` closes it.
  // Aborts if the system has no randomness for an id.
  std::shared_ptr<Session> Add(std::string remote, std::function<void()> close) VZ_EXCLUDES(mu_);
  // Forgets the session (when its connection's handler ends).
  void Remove(const Session& s) VZ_EXCLUDES(mu_);
  std::size_t Len() const VZ_EXCLUDES(mu_);
  // Every live session, oldest first; equal times ordered by id.
  std::vector<Info> List() const VZ_EXCLUDES(mu_);
  // Calls the close action of the session with this id; false when there is
  // none. The session stays registered until its server removes it.
  bool Disconnect(std::string_view id) VZ_EXCLUDES(mu_);
  // Calls the close action of every live session.
  void CloseAll() VZ_EXCLUDES(mu_);

 private:
  std::vector<std::shared_ptr<Session>> Snapshot() const VZ_EXCLUDES(mu_);

  const std::string protocol_;
  const Clock now_;
  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> m_ VZ_GUARDED_BY(mu_);
};

}  // namespace varuzozor::session

// The shared-folder lease that elects the one node of a cluster that serves.
//
// Owns: the "cluster" folder inside the data folder: "lease.json" (the holder's
// record, rewritten by it at a steady rhythm), one claim file per epoch
// ("claim.N", created exclusively, so at most one node wins epoch N), and the
// nodes' status records ("nodes/<id>.json"). Nodes talk only through these
// files; correctness rests on exclusive creation of a claim, atomic
// replacement by rename, and reading the lease back after a claim.
//
// Every duration is measured on this node's own monotonic clock (one that
// keeps counting while the machine is suspended), never by comparing times
// written by other nodes, so the clocks of two nodes need not agree. Wall time
// is only written into the records for people to read.
//
// The epoch is a fencing token: a holder of epoch E stops counting itself the
// holder TTL/2 after the start of its last successful write, and the moment it
// sees a claim of epoch E+1 (someone took over while it was away).
//
// Uses: base. Thread safety: every operation but Held takes the lease's lock;
// Held reads an atomic and may be called from any thread at any time, even
// while a Step is blocked on a slow shared folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/mutex.h"
#include "base/status.h"
#include "base/timefmt.h"

namespace varuzozor::cluster {

// One reading of the clock.
struct Instant {
  std::chrono::nanoseconds mono{};  // measures every duration; arbitrary origin
  base::SysTime wall{};              // dates what is written and reported
};
// Must be callable from any thread (Held calls it without the lock).
using Clock = std::function<Instant()>;
// The boot-time clock (which includes time spent suspended) and the system clock.
Instant SystemNow();

inline constexpr std::chrono::seconds kDefaultTTL{15};

// The lease record ("lease.json").
struct Info {
  std::string ID;
  std::string Name;
  uint64_t Epoch = 0;
  uint64_t Beat = 0;
  bool Released = false;
  base::SysTime Written{};

  // {"id", "name", "epoch", "beat", "released" (only when true), "written"}
  boost::json::value ToJson() const;
  friend bool operator==(const Info&, const Info&) = default;
};

// A live member of the cluster as reported.
struct Node {
  std::string ID;
  std::string Name;
  bool Alive = true;
  std::string Role;
  base::SysTime Seen{};  // when this node last saw that node's beat change

  // {"id", "name", "alive", "role", "seen"}
  boost::json::value ToJson() const;
  friend bool operator==(const Node&, const Node&) = default;
};

// The outcome of one Step.
struct State {
  bool Held = false;     // this node holds the lease after the step
  uint64_t Epoch = 0;    // its own epoch when held, else the recorded one
  Info Holder;           // the record as seen, or this node's own when held
  bool Taken = false;    // this step won a new epoch
  std::string Previous;  // the live holder taken over from, else empty
  bool Lost = false;     // held before the step, not any more
};

// 12 lower-case hexadecimal digits from 6 random bytes.
std::string NewID();

class Lease {
 public:
  // Creates "cluster" and "cluster/nodes" in data_dir (with parents, owner
  // only) and returns a Lease that holds nothing. A ttl of zero or less means
  // kDefaultTTL; an empty clock means SystemNow.
  static base::Result<std::unique_ptr<Lease>> New(const std::string& data_dir, std::string id,
                                                  std::string name, std::chrono::nanoseconds ttl,
                                                  Clock now = {});

  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // One election step: renews the lease when held, else claims it when it is
  // open. Fills *state in every case (also on error); errors begin "lease: ".
  base::Status Step(State* state) VZ_EXCLUDES(mu_);
  // Whether this node may consider itself the holder right now.
  bool Held() const;
  // Gives the lease up if held and removes this node's status record.
  base::Status Release() VZ_EXCLUDES(mu_);
  // Marks the lease closed (Step and Announce do nothing afterwards), then
  // Release.
  base::Status Close() VZ_EXCLUDES(mu_);
  // Records the role ("active", "standby", "paused") and writes this node's
  // status record.
  base::Status Announce(const std::string& role) VZ_EXCLUDES(mu_);
  // The live members, sorted by name, then ID. This node is always listed
  // once its status record exists.
  std::vector<Node> Nodes() VZ_EXCLUDES(mu_);

  // How long to wait before the next Step: `interval`, or less when the
  // record this node watches becomes open to a claim sooner (so that a
  // takeover comes one TTL after the record was first seen, not up to one
  // interval later).
  std::chrono::nanoseconds NextStepIn(std::chrono::nanoseconds interval) const VZ_EXCLUDES(mu_);
  std::chrono::nanoseconds TTL() const { return ttl_; }
  const std::string& ID() const { return id_; }
  const std::string& Dir() const { return dir_; }

 private:
  Lease(std::string dir, std::string id, std::string name, std::chrono::nanoseconds ttl,
        Clock now);

  // The lease file as read: absent, a record, or a record made up for a
  // corrupt file.
  struct Read {
    bool found = false;
    Info info;
    friend bool operator==(const Read&, const Read&) = default;
  };
  struct Peer {
    uint64_t beat = 0;
    std::chrono::nanoseconds mono{};
    base::SysTime wall{};
  };

  base::Status StepLocked(State* st) VZ_REQUIRES(mu_);
  base::Status ReleaseLocked() VZ_REQUIRES(mu_);
  base::Result<Read> ReadLease() VZ_REQUIRES(mu_);
  base::Status WriteLease(Info* info) VZ_REQUIRES(mu_);
  base::Result<uint64_t> HighestClaim() VZ_REQUIRES(mu_);
  // Whether the claim file of epoch e exists; false when that can't be told.
  bool ClaimExists(uint64_t e) VZ_REQUIRES(mu_);
  void ReapClaim(const std::string& path, std::chrono::nanoseconds now) VZ_REQUIRES(mu_);
  void Tidy(uint64_t epoch) VZ_REQUIRES(mu_);
  void Publish() VZ_REQUIRES(mu_);
  std::string ClaimPath(uint64_t e) const;
  std::string NodePath() const;

  const std::string dir_;
  const std::string id_;
  const std::string name_;
  const std::chrono::nanoseconds ttl_;
  const Clock now_;
  // Monotonic nanoseconds up to which this node may count itself the holder.
  static constexpr int64_t kNoLease = INT64_MIN;
  std::atomic<int64_t> until_{kNoLease};

  mutable base::Mutex mu_;
  bool closed_ VZ_GUARDED_BY(mu_) = false;
  bool held_ VZ_GUARDED_BY(mu_) = false;
  uint64_t epoch_ VZ_GUARDED_BY(mu_) = 0;
  uint64_t beat_ VZ_GUARDED_BY(mu_) = 0;
  // Read just before the last successful lease write began.
  std::chrono::nanoseconds last_ok_ VZ_GUARDED_BY(mu_){};
  std::optional<Read> obs_ VZ_GUARDED_BY(mu_);
  std::chrono::nanoseconds obs_at_ VZ_GUARDED_BY(mu_){};
  std::map<std::string, Peer> peers_ VZ_GUARDED_BY(mu_);
  std::map<std::string, std::chrono::nanoseconds> claim_seen_ VZ_GUARDED_BY(mu_);
  std::string role_ VZ_GUARDED_BY(mu_);
  uint64_t peer_beat_ VZ_GUARDED_BY(mu_) = 0;
};

}  // namespace varuzozor::cluster

// A client of etcd's v3 JSON gateway (POST /v3/...), for the state that
// active cluster nodes share: keys and values, leases and transactions that
// compare a key's revision.
//
// Owns: one libcurl handle (so one kept-alive connection) and, with a user
// and password, the auth token. Requests go to the configured endpoints in
// turn, starting with the last one that answered; a request fails with
// kErrUnavailable only when none answered. A watch is a long request: a
// node that follows keys uses a second client for it, so that it has a
// connection of its own. Not here yet: the background reconnection with
// backoff.
//
// Uses: base, config, libcurl, OpenSSL (base64). Thread safety: none; one
// thread owns a client (requests are serialized by its caller).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "config/config.h"

namespace varuzozor::cluster {

// No endpoint could be reached (or none answered in time).
inline const base::Sentinel kErrUnavailable{"etcd unavailable"};
// etcd answered with an error (bad request, lease not found, denied).
inline const base::Sentinel kErrEtcd{"etcd refused the request"};

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t lease = 0;
};

// The revisions a watch asked for are compacted away: read the keys afresh.
inline const base::Sentinel kErrCompacted{"etcd revisions compacted"};

struct WatchEvent {
  bool deleted = false;  // else the key was put
  KeyValue kv;           // for a deletion, the key and its revision
};

// What one revision (or the watch's start) brought.
struct WatchBatch {
  int64_t revision = 0;            // the store's revision as of this batch
  std::vector<WatchEvent> events;  // empty for the first batch of a new watch
};

class EtcdClient {
 public:
  // A client for `cfg`; nothing is connected until the first request.
  static std::unique_ptr<EtcdClient> New(
      const config::EtcdConfig& cfg, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~EtcdClient();
  EtcdClient(const EtcdClient&) = delete;
  EtcdClient& operator=(const EtcdClient&) = delete;

  // The value at `key`, or nothing when it is absent.
  base::Result<std::optional<KeyValue>> Get(std::string_view key);
  // Every key that starts with `prefix`, in key order, at most `limit` (0:
  // all); `revision`, when given, gets the store's revision they are of.
  base::Result<std::vector<KeyValue>> List(std::string_view prefix, int64_t limit = 0,
                                           int64_t* revision = nullptr);
  // Stores `value`, bound to `lease` when not 0; the store's revision after it.
  base::Result<int64_t> Put(std::string_view key, std::string_view value, int64_t lease = 0);
  // Removes `key`; the number of keys removed.
  base::Result<int64_t> Delete(std::string_view key);
  // Stores `value` only while `key`'s modification revision is `mod_revision`
  // (0: only while the key is absent). The store's revision when it was
  // stored, nothing when the comparison failed.
  base::Result<std::optional<int64_t>> PutIf(std::string_view key, int64_t mod_revision,
                                             std::string_view value, int64_t lease = 0);
  // A new lease of `ttl` seconds; its id.
  base::Result<int64_t> Grant(int64_t ttl_seconds);
  // Renews a lease once; the seconds it has left, 0 when it has expired.
  base::Result<int64_t> KeepAlive(int64_t lease);
  // Follows the keys under `prefix` from `start_revision` (0: from now) on a
  // connection of its own, handing each batch to `on_batch` (first an empty
  // one when the watch is set up), until `stop`, which returns OK within
  // about a second. Otherwise it returns why it ended: kErrCompacted (read
  // the keys afresh), kErrUnavailable (the connection broke: resume after
  // the last revision seen) or kErrEtcd.
  base::Status Watch(std::string_view prefix, int64_t start_revision,
                     const std::function<void(const WatchBatch&)>& on_batch, std::stop_token stop);
  // Ends a lease and removes its keys; OK also when it had expired.
  base::Status Revoke(int64_t lease);

 private:
  struct Impl;
  explicit EtcdClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace varuzozor::cluster

/*
 * Talks to etcd through its JSON gateway, as HTTP POSTs on one curl handle per client. The public
 * methods build a request with base64 keys and hand it to Call, which signs in if needed and tries
 * the endpoints in turn; Post makes one transfer and turns the answer into an object or an error.
 * kErrUnavailable means that another endpoint may be tried, while kErrEtcd is an answer and ends
 * the search. Watch does its own round of the endpoints and has Post feed it the stream line by
 * line. The handle, the token and the last good endpoint are shared by all calls and have no lock
 * here.
 */
#include "cluster/etcd.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <functional>

#include "base/json.h"

namespace varuzozor::cluster {
namespace {

namespace json = boost::json;

// An answer of etcd is a header and a page of keys; this bounds what one
// request may make us hold.
constexpr std::size_t kMaxAnswer = 32 << 20;

std::string Base64(std::string_view raw) {
  // Four characters for every three bytes begun: 4 bytes give 8 characters. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these are cut off again: "YQ==" gives
  // n 3 and pad 2, which leaves the one byte "a".
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// The gateway writes 64-bit numbers as strings; absent fields are zero.
int64_t Int(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  if (it->value().is_int64()) return it->value().get_int64();
  if (it->value().is_string()) {
    // stoll throws both on text that is no number and on one out of range; either counts as 0,
    // like an absent field.
    try {
      return std::stoll(std::string(it->value().get_string()));
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::string Str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}

// The end of the range of keys that start with `prefix`.
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  // Raising the last byte gives the first key after the range: "app/" ends at "app0". A byte 0xff
  // cannot be raised, so it is dropped and the one before it is raised instead: "a\xff" ends at
  // "b".
  while (!end.empty()) {
    auto last = static_cast<unsigned char>(end.back());
    if (last < 0xff) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

// Turns one entry of a kvs array or of a watch event into a KeyValue. A number the gateway left
// out becomes 0, so lease 0 means that the key has no lease.
base::Result<KeyValue> ToKeyValue(const json::value& v) {
  if (!v.is_object()) return base::Error(kErrEtcd, "etcd: a key that is not an object");
  const json::object& o = v.get_object();
  KeyValue kv;
  auto key = Unbase64(Str(o, "key"));
  auto value = Unbase64(Str(o, "value"));
  if (!key || !value) return base::Error(kErrEtcd, "etcd: a key or value that is not base64");
  kv.key = std::move(*key);
  kv.value = std::move(*value);
  kv.create_revision = Int(o, "create_revision");
  kv.mod_revision = Int(o, "mod_revision");
  kv.lease = Int(o, "lease");
  return kv;
}

// What one transfer shares between Post and its curl callbacks. A callback can only tell curl to
// fail, so the flags record why it did, and Post reads them afterwards. The pointers are borrowed
// and must outlive the transfer.
struct Sink {
  std::string data;
  bool first_only = false;  // a stream: stop after its first message
  bool overflow = false;
  // A stream read message by message (one a line); false from it ends the
  // stream.
  const std::function<bool(std::string_view)>* on_line = nullptr;
  bool ended_by_reader = false;
  const std::stop_token* stop = nullptr;
};

// Whether `s` holds a whole JSON object (a stream's first message).
bool WholeObject(std::string_view s) {
  // Counts braces outside strings, so the brace in {"a":"}"} does not end the object early. Each
  // call scans from the start, because a chunk may end anywhere, even within an escape.
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool began = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '{') {
      ++depth;
      began = true;
    }
    if (c == '}' && --depth == 0 && began) return true;
  }
  return false;
}

// curl's write callback. Returning less than it was given makes curl end the transfer with
// CURLE_WRITE_ERROR, which is used here both for failures and to leave a stream on purpose.
std::size_t Collect(char* p, std::size_t size, std::size_t n, void* arg) {
  auto* sink = static_cast<Sink*>(arg);
  std::size_t len = size * n;
  // Checked before the append, so the buffer never grows past the limit. In line mode finished
  // lines are removed, so the limit applies to the unfinished message and the new chunk, not to
  // the whole stream.
  if (sink->data.size() + len > kMaxAnswer) {
    sink->overflow = true;
    return 0;
  }
  sink->data.append(p, len);
  if (sink->on_line != nullptr) {
    // One chunk may hold several messages or only part of one. The reader gets a view into the
    // buffer that is valid only during its call.
    std::size_t start = 0;
    for (std::size_t nl; (nl = sink->data.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(sink->data.data() + start, nl - start);
      if (line.find_first_not_of(" \r\t") == std::string_view::npos) continue;
      if (!(*sink->on_line)(line)) {
        sink->ended_by_reader = true;
        return 0;
      }
    }
    // Keeps the unfinished last line for the next chunk to complete.
    sink->data.erase(0, start);
    return len;
  }
  if (sink->first_only && WholeObject(sink->data)) return 0;  // ends the stream
  return len;
}

// curl's progress callback: a result other than 0 ends the transfer with
// CURLE_ABORTED_BY_CALLBACK. curl also calls it now and then on an idle connection, so a quiet
// watch can be stopped too.
int StopCheck(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(arg);
  return sink->stop != nullptr && sink->stop->stop_requested() ? 1 : 0;
}

}  // namespace

struct EtcdClient::Impl {
  config::EtcdConfig cfg;
  std::chrono::milliseconds timeout;
  // Null when curl could not make a handle; Call and Watch test for that before they use it.
  CURL* easy = nullptr;
  std::size_t next = 0;  // the endpoint that answered last
  std::string token;     // with a user: the current auth token
  char error[CURL_ERROR_SIZE] = {};
  // Set anew by each Post, so it is only meaningful right after one; Call uses it to recognise an
  // expired token.
  int64_t last_code = 0;  // etcd's error code of the last refused request

  ~Impl() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // One POST to one endpoint. A transport failure is kErrUnavailable.
  base::Result<json::object> Post(const std::string& endpoint, std::string_view path,
                                  const std::string& body, bool stream, bool auth,
                                  const std::function<bool(std::string_view)>* on_line = nullptr,
                                  const std::stop_token* stop = nullptr) {
    // Clears the options of the request before, such as a watch's callbacks, but keeps open
    // connections for reuse.
    curl_easy_reset(easy);
    last_code = 0;
    std::string url = endpoint;
    while (url.ends_with('/')) url.pop_back();
    url += path;
    Sink sink;
    sink.first_only = stream;
    sink.on_line = on_line;
    sink.stop = stop;
    error[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // An endpoint with any other scheme, such as file, fails instead of being opened.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    if (on_line == nullptr) {
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    } else {
      // A watch is idle for as long as nothing changes: the kernel's probes
      // find a dead peer instead of a time limit.
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 5L);
      curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 2L);
      // Without this curl never calls StopCheck, and the stop token would go unnoticed.
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, StopCheck);
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &sink);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
    // curl keeps only the pointer, so the body must live until the transfer is over.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
    // This sets the lowest version accepted; later ones are still negotiated.
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    if (!cfg.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, cfg.ca_file.c_str());
    if (!cfg.cert_file.empty()) {
      curl_easy_setopt(easy, CURLOPT_SSLCERT, cfg.cert_file.c_str());
      curl_easy_setopt(easy, CURLOPT_SSLKEY, cfg.key_file.c_str());
    }
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    std::string auth_header = "Authorization: " + token;
    // The sign-in request passes auth as false, so that it does not carry an old token.
    if (auth && !token.empty()) headers = curl_slist_append(headers, auth_header.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    CURLcode code = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    // A watch has no single answer to parse. The reader's own reason for ending is not known here,
    // so its end and a requested stop both return an empty object, and Watch tells them apart. Any
    // other end, even a clean one by the server, counts as unavailable.
    if (on_line != nullptr) {
      if (sink.overflow) return base::Error(kErrEtcd, "etcd: a watch message too large");
      if (sink.ended_by_reader || code == CURLE_ABORTED_BY_CALLBACK) return json::object();
      std::string why = code == CURLE_OK   ? std::string("the server ended the watch")
                        : error[0] != '\0' ? std::string(error)
                                           : std::string(curl_easy_strerror(code));
      return base::Error(kErrUnavailable, "etcd " + endpoint + ": " + why);
    }
    // Collect ends a stream after its first message by failing the write, so this error is the
    // expected end unless the size limit caused it.
    bool stopped_stream = stream && code == CURLE_WRITE_ERROR && !sink.overflow;
    if (code != CURLE_OK && !stopped_stream) {
      if (sink.overflow) return base::Error(kErrEtcd, "etcd: answer too large");
      std::string why = error[0] != '\0' ? error : curl_easy_strerror(code);
      return base::Error(kErrUnavailable, "etcd " + endpoint + ": " + why);
    }
    auto parsed = base::ParseJson(sink.data);
    if (!parsed.ok() || !parsed->is_object()) {
      return base::Error(kErrEtcd, "etcd " + endpoint + ": an answer that is not a JSON object");
    }
    json::object o = std::move(parsed->get_object());
    // Stream messages are wrapped in "result" or "error". An error is unwrapped so that the test
    // below finds its code and message as in a plain answer.
    if (stream) {
      if (auto it = o.find("result"); it != o.end() && it->value().is_object()) {
        return it->value().get_object();
      }
      if (auto it = o.find("error"); it != o.end() && it->value().is_object()) {
        o = it->value().get_object();
      }
    }
    // A refusal is recognised by its body; the HTTP status is not looked at.
    if (o.contains("error") || Int(o, "code") != 0) {
      std::string msg = Str(o, "message");
      if (msg.empty()) msg = Str(o, "error");
      last_code = Int(o, "code");
      return base::Error(kErrEtcd, "etcd: " + msg);
    }
    return o;
  }

  base::Status Authenticate(const std::string& endpoint) {
    json::object body{{"name", cfg.username}, {"password", cfg.password}};
    auto r = Post(endpoint, "/v3/auth/authenticate", base::ToJson(body), false, false);
    // Wrap keeps the sentinel, so callers can still tell an unreachable endpoint from a refused
    // sign-in.
    if (!r.ok()) return base::Wrap(r.status(), "signing in to etcd");
    token = Str(*r, "token");
    return {};
  }

  // A request to the endpoints in turn; with a user, signed in first and
  // once more when the token has expired.
  base::Result<json::object> Call(std::string_view path, const json::object& req,
                                  bool stream = false) {
    if (easy == nullptr) return base::Error(kErrUnavailable, "etcd: no curl handle");
    const std::string body = base::ToJson(req);
    base::Status last = base::Error(kErrUnavailable, "etcd: no endpoint");
    for (std::size_t k = 0; k < cfg.endpoints.size(); ++k) {
      // Starts at the endpoint that answered last and wraps around: with three endpoints and next
      // 2 the order is 2, 0, 1.
      std::size_t i = (next + k) % cfg.endpoints.size();
      const std::string& ep = cfg.endpoints[i];
      if (!cfg.username.empty() && token.empty()) {
        base::Status s = Authenticate(ep);
        if (!s.ok()) {
          last = s;
          // An endpoint that cannot be reached is passed over, but a refused sign-in ends the
          // call.
          if (base::Is(s, kErrUnavailable)) continue;
          return s;
        }
      }
      auto r = Post(ep, path, body, stream, true);
      // 16: unauthenticated (the token expired or the server restarted).
      if (!r.ok() && !cfg.username.empty() && last_code == 16) {
        // Only one new sign-in is tried per endpoint, so a token that is refused again cannot
        // cause a loop.
        token.clear();
        base::Status s = Authenticate(ep);
        if (!s.ok()) return s;
        r = Post(ep, path, body, stream, true);
      }
      // A refusal is an answer too: it is returned at once, and the endpoint is remembered as
      // reachable.
      if (r.ok() || !base::Is(r.status(), kErrUnavailable)) {
        next = i;
        return r;
      }
      last = r.status();
    }
    return last;
  }
};

std::unique_ptr<EtcdClient> EtcdClient::New(const config::EtcdConfig& cfg,
                                            std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  impl->timeout = timeout;
  // A failure here is not reported by New; the first request returns kErrUnavailable instead.
  impl->easy = curl_easy_init();
  return std::unique_ptr<EtcdClient>(new EtcdClient(std::move(impl)));
}

EtcdClient::EtcdClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
EtcdClient::~EtcdClient() = default;

namespace {
int64_t Revision(const json::object& o);
}  // namespace

base::Result<std::optional<KeyValue>> EtcdClient::Get(std::string_view key) {
  auto r = impl_->Call("/v3/kv/range", {{"key", Base64(key)}});
  if (!r.ok()) return r.status();
  auto it = r->find("kvs");
  // A key that does not exist gives an answer without entries, which is an empty optional and not
  // an error.
  if (it == r->end() || !it->value().is_array() || it->value().get_array().empty()) {
    return std::optional<KeyValue>();
  }
  auto kv = ToKeyValue(it->value().get_array()[0]);
  if (!kv.ok()) return kv.status();
  return std::optional<KeyValue>(std::move(kv).value());
}

// A limit of 0 or less asks for every key with the prefix. One malformed entry fails the whole
// list.
base::Result<std::vector<KeyValue>> EtcdClient::List(std::string_view prefix, int64_t limit,
                                                     int64_t* revision) {
  json::object req{{"key", Base64(prefix)}, {"range_end", Base64(PrefixEnd(prefix))}};
  if (limit > 0) req["limit"] = limit;
  auto r = impl_->Call("/v3/kv/range", req);
  if (!r.ok()) return r.status();
  // The revision the list was read at, set even when no key matched. A watch that starts at the
  // next revision continues the list without a gap.
  if (revision != nullptr) *revision = Revision(*r);
  std::vector<KeyValue> out;
  auto it = r->find("kvs");
  if (it == r->end() || !it->value().is_array()) return out;
  for (const json::value& v : it->value().get_array()) {
    auto kv = ToKeyValue(v);
    if (!kv.ok()) return kv.status();
    out.push_back(std::move(kv).value());
  }
  return out;
}

namespace {
int64_t Revision(const json::object& o);

json::object PutRequest(std::string_view key, std::string_view value, int64_t lease) {
  json::object req{{"key", Base64(key)}, {"value", Base64(value)}};
  // 64-bit numbers travel as decimal strings, since a JSON number may lose digits above 2^53.
  // Without a lease the field is left out.
  if (lease != 0) req["lease"] = std::to_string(lease);
  return req;
}

int64_t Revision(const json::object& o) {
  auto it = o.find("header");
  if (it == o.end() || !it->value().is_object()) return 0;
  return Int(it->value().get_object(), "revision");
}
}  // namespace

base::Result<int64_t> EtcdClient::Put(std::string_view key, std::string_view value, int64_t lease) {
  auto r = impl_->Call("/v3/kv/put", PutRequest(key, value, lease));
  if (!r.ok()) return r.status();
  // The store's revision after this write is also the key's new mod_revision, so it can serve as
  // the condition of a later PutIf.
  return Revision(*r);
}

base::Result<int64_t> EtcdClient::Delete(std::string_view key) {
  // Without a range_end only this one key is deleted; the result is 0 when it did not exist.
  auto r = impl_->Call("/v3/kv/deleterange", {{"key", Base64(key)}});
  if (!r.ok()) return r.status();
  return Int(*r, "deleted");
}

base::Result<std::optional<int64_t>> EtcdClient::PutIf(std::string_view key, int64_t mod_revision,
                                                       std::string_view value, int64_t lease) {
  // The write happens in the same transaction as the comparison, so no other writer can come
  // between them. A mod_revision of 0 matches only a key that does not exist, which makes this a
  // create.
  json::object cmp{{"key", Base64(key)},
                   {"target", "MOD"},
                   {"result", "EQUAL"},
                   {"mod_revision", std::to_string(mod_revision)}};
  json::object op{{"request_put", PutRequest(key, value, lease)}};
  json::object req{{"compare", json::array{cmp}}, {"success", json::array{op}}};
  auto r = impl_->Call("/v3/kv/txn", req);
  if (!r.ok()) return r.status();
  auto it = r->find("succeeded");
  // The gateway leaves out fields that are false, so an absent "succeeded" means that the
  // comparison failed. That is an empty optional, not an error.
  if (it == r->end() || !it->value().is_bool() || !it->value().get_bool()) {
    return std::optional<int64_t>();
  }
  return std::optional<int64_t>(Revision(*r));
}

base::Result<int64_t> EtcdClient::Grant(int64_t ttl_seconds) {
  auto r = impl_->Call("/v3/lease/grant", {{"TTL", std::to_string(ttl_seconds)}});
  if (!r.ok()) return r.status();
  int64_t id = Int(*r, "ID");
  if (id == 0) return base::Error(kErrEtcd, "etcd: " + Str(*r, "error"));
  return id;
}

base::Result<int64_t> EtcdClient::KeepAlive(int64_t lease) {
  // Keep-alive is a stream in etcd; the last argument makes Post leave it after the first message.
  // A lease that has expired is answered without an error and gives a TTL of 0.
  auto r = impl_->Call("/v3/lease/keepalive", {{"ID", std::to_string(lease)}}, true);
  if (!r.ok()) return r.status();
  return Int(*r, "TTL");
}

// Blocks until the stop token is set or the stream ends. on_batch runs inside curl's write
// callback on the client's only handle, so it must not call this client, and no other call may use
// the client meanwhile.
base::Status EtcdClient::Watch(std::string_view prefix, int64_t start_revision,
                               const std::function<void(const WatchBatch&)>& on_batch,
                               std::stop_token stop) {
  Impl& d = *impl_;
  if (d.easy == nullptr) return base::Error(kErrUnavailable, "etcd: no curl handle");
  json::object create{{"key", Base64(prefix)}, {"range_end", Base64(PrefixEnd(prefix))}};
  // Without a start revision etcd reports only changes made from now on.
  if (start_revision > 0) create["start_revision"] = std::to_string(start_revision);
  const std::string body = base::ToJson(json::object{{"create_request", create}});
  base::Status last = base::Error(kErrUnavailable, "etcd: no endpoint");
  for (std::size_t k = 0; k < d.cfg.endpoints.size() && !stop.stop_requested(); ++k) {
    std::size_t i = (d.next + k) % d.cfg.endpoints.size();
    const std::string& ep = d.cfg.endpoints[i];
    if (!d.cfg.username.empty()) {
      base::Status s = d.Authenticate(ep);  // a fresh token for a stream that may last
      if (!s.ok()) {
        last = s;
        if (base::Is(s, kErrUnavailable)) continue;
        return s;
      }
    }
    bool created = false;
    base::Status ended;  // why the reader ended the stream
    // Handles one message and returns false to end the stream, after setting `ended` to the
    // reason.
    std::function<bool(std::string_view)> reader = [&](std::string_view line) {
      auto parsed = base::ParseJson(line);
      if (!parsed.ok() || !parsed->is_object()) {
        ended = base::Error(kErrEtcd, "etcd: a watch message that is not a JSON object");
        return false;
      }
      const json::object& o = parsed->get_object();
      auto res = o.find("result");
      if (res == o.end() || !res->value().is_object()) {
        const json::object* err = &o;
        if (auto e = o.find("error"); e != o.end() && e->value().is_object()) {
          err = &e->value().get_object();
        }
        std::string msg = Str(*err, "message");
        ended = base::Error(kErrEtcd, "etcd: watch: " + (msg.empty() ? Str(*err, "error") : msg));
        return false;
      }
      const json::object& r = res->value().get_object();
      // Tested before "canceled", because etcd also cancels such a watch. The sentinel of its own
      // tells the caller that resuming from this revision cannot work.
      if (int64_t compacted = Int(r, "compact_revision"); compacted > 0) {
        ended = base::Error(kErrCompacted, "etcd: watch: revisions before " +
                                               std::to_string(compacted) + " are compacted");
        return false;
      }
      if (r.contains("canceled")) {
        ended = base::Error(kErrEtcd, "etcd: watch canceled: " + Str(r, "cancel_reason"));
        return false;
      }
      if (auto c = r.find("created");
          c != r.end() && c->value().is_bool() && c->value().get_bool()) {
        created = true;
      }
      WatchBatch batch;
      batch.revision = Revision(r);
      if (auto ev = r.find("events"); ev != r.end() && ev->value().is_array()) {
        for (const json::value& e : ev->value().get_array()) {
          if (!e.is_object()) continue;
          const json::object& eo = e.get_object();
          auto kv = eo.find("kv");
          if (kv == eo.end()) continue;
          auto parsed_kv = ToKeyValue(kv->value());
          if (!parsed_kv.ok()) {
            ended = parsed_kv.status();
            return false;
          }
          // The gateway leaves out the default type, so an event without one is a put.
          batch.events.push_back(WatchEvent{Str(eo, "type") == "DELETE", std::move(*parsed_kv)});
        }
      }
      // The first message usually has no events and is passed on to show that the watch is
      // running. `created` stays set, so later messages without events are passed on as well, with
      // their revision.
      if (!batch.events.empty() || created) on_batch(batch);
      return true;
    };
    auto r = d.Post(ep, "/v3/watch", body, false, true, &reader, &stop);
    // Must come before the test of r: Post also returns OK when the reader ended the stream, which
    // would otherwise look like a requested stop.
    if (!ended.ok()) return ended;
    if (r.ok()) return {};  // stopped
    last = r.status();
    if (created) {
      d.next = i;
      return last;  // it ran and broke off: the caller resumes after what it saw
    }
    if (!base::Is(last, kErrUnavailable)) return last;
  }
  return last;
}

base::Status EtcdClient::Revoke(int64_t lease) {
  auto r = impl_->Call("/v3/lease/revoke", {{"ID", std::to_string(lease)}});
  // A lease that is already gone counts as revoked, so revoking twice succeeds. The case is
  // recognised by etcd's message text.
  if (!r.ok() && r.status().message().find("lease not found") == std::string::npos) {
    return r.status();
  }
  return {};
}

}  // namespace varuzozor::cluster

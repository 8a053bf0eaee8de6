#include "ldapauth/conn.h"

#include <fcntl.h>
#include <ldap.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/file.h"

// libldap's call to drop a reference to a TLS context (exported, but
// declared only in its private headers).
extern "C" void ldap_pvt_tls_ctx_free(void* ctx);

namespace varuzozor::ldapauth::internal {

namespace {

// A CA file is a handful of certificates; anything this big is a mistake.
constexpr std::size_t kMaxCAFile = 4 << 20;

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

std::string Seconds(std::chrono::milliseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s == 1 ? "1 second" : std::to_string(s) + " seconds";
}

// The library's words for `code`, with the server's or the TLS layer's
// detail when the handle has one.
std::string Describe(LDAP* ld, int code) {
  std::string text = ldap_err2string(code);
  char* diag = nullptr;
  if (ld != nullptr &&
      ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diag) == LDAP_OPT_SUCCESS &&
      diag != nullptr) {
    if (*diag != '\0') text += " (" + std::string(diag) + ")";
    ldap_memfree(diag);
  }
  return text;
}

// libldap sets up its global state (defaults, TLS library) on first use;
// doing that once, before any two threads race to it, keeps it simple.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    int version = LDAP_VERSION3;
    (void)ldap_set_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version);
  });
}

// The URL reduced to scheme, host and port: a configured URL may carry a
// DN, a filter or extensions, none of which has a meaning here, and
// ldap_initialize would take a list of URLs.
base::Result<std::string> CleanURL(const std::string& url, bool& ldaps) {
  LDAPURLDesc* lud = nullptr;
  if (ldap_url_parse(url.c_str(), &lud) != LDAP_URL_SUCCESS || lud == nullptr) {
    return base::Error("url " + url + " does not parse");
  }
  std::string scheme = lud->lud_scheme ? lud->lud_scheme : "";
  std::string host = lud->lud_host ? lud->lud_host : "";
  int port = lud->lud_port;
  ldap_free_urldesc(lud);
  if (scheme != "ldap" && scheme != "ldaps") return base::Error("url " + url + " is not ldap://");
  if (host.empty()) return base::Error("url " + url + " has no host");
  ldaps = scheme == "ldaps";
  if (port == 0) port = ldaps ? LDAPS_PORT : LDAP_PORT;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return scheme + "://" + host + ":" + std::to_string(port);
}

// The system's bundle of trusted roots; "" when this system has none there
// (then libldap's default applies).
const std::string& SystemRoots() {
  static const std::string path = [] {
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    return base::PathExists(bundle) ? std::string(bundle) : std::string();
  }();
  return path;
}

// The settings of every handle. Those of TLS are also part of the shared
// context; the handle's own copy is what the check of the server's name
// after the handshake reads.
base::Status SetOptions(LDAP* ld, std::chrono::milliseconds timeout) {
  int version = LDAP_VERSION3;
  int deref = LDAP_DEREF_NEVER;
  int demand = LDAP_OPT_X_TLS_DEMAND;
  int min_tls = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
  timeval tv = ToTimeval(timeout);
  struct Opt {
    int option;
    const void* value;
    const char* name;
  };
  // Referrals are not chased: chasing would send this sign-in's requests,
  // binds included, to whatever server the answer names.
  const Opt opts[] = {
      {LDAP_OPT_PROTOCOL_VERSION, &version, "protocol version"},
      {LDAP_OPT_REFERRALS, LDAP_OPT_OFF, "referrals"},
      {LDAP_OPT_DEREF, &deref, "alias dereferencing"},
      {LDAP_OPT_NETWORK_TIMEOUT, &tv, "connect timeout"},
      {LDAP_OPT_TIMEOUT, &tv, "request timeout"},
      {LDAP_OPT_X_TLS_REQUIRE_CERT, &demand, "certificate check"},
      {LDAP_OPT_X_TLS_PROTOCOL_MIN, &min_tls, "minimum TLS version"},
  };
  for (const Opt& o : opts) {
    if (ldap_set_option(ld, o.option, o.value) != LDAP_OPT_SUCCESS) {
      return base::Error(std::string("setting the ") + o.name + " failed");
    }
  }
  return {};
}

// The certificates to trust: the configured authorities, or else the
// system's, whatever the machine's LDAP client settings (ldap.conf) say.
const std::string& Roots(const config::LDAPConfig& cfg) {
  return cfg.ca_file.empty() ? SystemRoots() : cfg.ca_file;
}

// Called by libldap right after the TCP connection is made, before any TLS:
// notes the socket, so that the handshake can be cut off (see Dial).
int OnConnect(LDAP*, Sockbuf* sb, LDAPURLDesc*, sockaddr*, ldap_conncb* ctx) {
  int fd = -1;
  if (ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) != 1 || fd < 0) return LDAP_OTHER;
  // A descriptor of our own for the same socket: libldap may close its
  // descriptor on a failure, and its number may then be reused by another
  // connection; this one stays ours until the watchdog is done.
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return LDAP_OTHER;
  auto* sock = static_cast<Conn::Socket*>(ctx->lc_arg);
  base::MutexLock l(sock->mu);
  if (sock->fd >= 0) ::close(sock->fd);
  sock->fd = own;
  return LDAP_SUCCESS;
}

void OnClose(LDAP*, Sockbuf*, ldap_conncb*) {}

}  // namespace

base::Status CheckCAFile(const std::string& path) {
  auto pem = base::ReadFileLimited(path, kMaxCAFile);
  if (!pem.ok()) return base::Wrap(pem.status(), "ca_file");
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (bio == nullptr) return base::Error("ca_file: out of memory");
  int found = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++found;
  }
  BIO_free(bio);
  if (found == 0) return base::Error("ca_file holds no certificate");
  return {};
}

bool UsesTLS(const config::LDAPConfig& cfg) {
  bool ldaps = false;
  return CleanURL(cfg.url, ldaps).ok() && (ldaps || cfg.start_tls);
}

TLSContext::Stamp TLSContext::StampOf(const std::string& path) {
  Stamp st;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    st.dev = sb.st_dev;
    st.ino = sb.st_ino;
    st.size = sb.st_size;
    st.mtime = sb.st_mtim;
  }
  return st;
}

base::Result<std::shared_ptr<TLSContext>> TLSContext::Make(const config::LDAPConfig& cfg) {
  InitOnce();
  bool ldaps = false;
  VZ_ASSIGN_OR_RETURN(std::string url, CleanURL(cfg.url, ldaps));
  std::shared_ptr<TLSContext> tls(new TLSContext());
  tls->path_ = Roots(cfg);
  // Taken before the file is read: a change while it is read shows next time.
  if (!tls->path_.empty()) tls->stamp_ = StampOf(tls->path_);
  if (!cfg.ca_file.empty()) VZ_RETURN_IF_ERROR(CheckCAFile(cfg.ca_file));

  // A handle that is never connected makes the context from its settings;
  // neither the global defaults nor another section's context are used.
  LDAP* ld = nullptr;
  int rc = ldap_initialize(&ld, url.c_str());
  if (rc != LDAP_SUCCESS || ld == nullptr) {
    return base::Error("url " + url + ": " + ldap_err2string(rc));
  }
  struct Unbind {
    LDAP* ld;
    ~Unbind() { ldap_unbind_ext_s(ld, nullptr, nullptr); }
  } unbind{ld};
  // The TLS ones matter here; the handle never connects, so its timeouts don't.
  VZ_RETURN_IF_ERROR(SetOptions(ld, std::chrono::seconds(1)));
  // No folder of further authorities.
  if (!tls->path_.empty() &&
      (ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTDIR, nullptr) != LDAP_OPT_SUCCESS ||
       ldap_set_option(ld, LDAP_OPT_X_TLS_CACERTFILE, tls->path_.c_str()) != LDAP_OPT_SUCCESS)) {
    return base::Error("setting the trusted certificates failed");
  }
  int client = 0;
  rc = ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
  if (rc != LDAP_OPT_SUCCESS) return base::Error("setting up TLS: " + Describe(ld, rc));
  // Getting the context takes a reference, which the destructor gives back;
  // the handle's own goes with it.
  if (ldap_get_option(ld, LDAP_OPT_X_TLS_CTX, &tls->ctx_) != LDAP_OPT_SUCCESS ||
      tls->ctx_ == nullptr) {
    return base::Error("setting up TLS: no context");
  }
  return tls;
}

bool TLSContext::Current() const { return path_.empty() || StampOf(path_) == stamp_; }

TLSContext::~TLSContext() {
  // libldap's context is reference counted; it has no public call to drop a
  // reference other than this one (its handles drop theirs when unbound).
  if (ctx_ != nullptr) ldap_pvt_tls_ctx_free(ctx_);
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const config::LDAPConfig& cfg,
                                               std::chrono::milliseconds timeout,
                                               const TLSContext* tls) {
  InitOnce();
  bool ldaps = false;
  VZ_ASSIGN_OR_RETURN(std::string url, CleanURL(cfg.url, ldaps));
  const bool uses_tls = ldaps || cfg.start_tls;
  if (uses_tls && tls == nullptr) return base::Error("TLS without its settings");

  std::unique_ptr<Conn> conn(new Conn(timeout));
  int rc = ldap_initialize(&conn->ld_, url.c_str());
  if (rc != LDAP_SUCCESS || conn->ld_ == nullptr) {
    return base::Error("url " + url + ": " + ldap_err2string(rc));
  }
  LDAP* ld = conn->ld_;
  VZ_RETURN_IF_ERROR(SetOptions(ld, timeout));
  // The handle takes a reference of its own to the shared context.
  if (tls != nullptr && ldap_set_option(ld, LDAP_OPT_X_TLS_CTX, tls->ctx_) != LDAP_OPT_SUCCESS) {
    return base::Error("setting up TLS failed");
  }
  if (ldap_set_option(ld, LDAP_OPT_CONNECT_CB, conn->on_connect_.get()) != LDAP_OPT_SUCCESS) {
    return base::Error("setting the connect callback failed");
  }
  // libldap bounds the TCP connect, but its TLS handshakes (ldaps:// and
  // StartTLS) wait for the server without a limit. When the timeout passes
  // first, the socket is shut down: the handshake then reads an end of
  // stream and fails. A plain connection has no handshake to watch.
  std::jthread watchdog;
  if (uses_tls) {
    watchdog = std::jthread([sock = &conn->socket_, timeout](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> l(m);
      cv.wait_for(l, stop, timeout, [] { return false; });
      if (stop.stop_requested()) return;
      base::MutexLock sl(sock->mu);
      if (sock->fd >= 0) ::shutdown(sock->fd, SHUT_RDWR);
    });
  }
  // Connect now rather than on the first request, so that a directory that
  // can't be reached, or fails the TLS handshake of ldaps://, is a connect
  // failure.
  rc = ldap_connect(ld);
  if (rc == LDAP_SUCCESS && !ldaps && cfg.start_tls) {
    int tls = ldap_start_tls_s(ld, nullptr, nullptr);
    if (tls != LDAP_SUCCESS) {
      watchdog = {};
      conn->socket_.Close();
      return base::Error("StartTLS with " + url + ": " + Describe(ld, tls));
    }
  }
  watchdog = {};  // stops and joins it
  conn->socket_.Close();
  if (rc != LDAP_SUCCESS) {
    return base::Error("connecting to " + url + ": " + Describe(ld, rc));
  }
  return conn;
}

void Conn::Socket::Close() {
  base::MutexLock l(mu);
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Conn::Conn(std::chrono::milliseconds timeout) : timeout_(timeout), on_connect_(new ldap_conncb{}) {
  on_connect_->lc_add = OnConnect;
  on_connect_->lc_del = OnClose;
  on_connect_->lc_arg = &socket_;
}

Conn::~Conn() {
  if (ld_ != nullptr) ldap_unbind_ext_s(ld_, nullptr, nullptr);
  socket_.Close();
}

Outcome Conn::Bind(std::string_view dn, std::string_view password) {
  std::string dn_text(dn);
  std::string secret(password);
  berval cred{static_cast<ber_len_t>(secret.size()), secret.data()};
  int msgid = 0;
  int rc = ldap_sasl_bind(ld_, dn_text.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, &msgid);
  // The password does not stay in this buffer longer than needed.
  std::fill(secret.begin(), secret.end(), '\0');
  if (rc != LDAP_SUCCESS) return Outcome{rc, base::Error("bind: " + Describe(ld_, rc)), {}, {}};
  return Finish(msgid, "bind", false);
}

int Conn::Send(const std::string& base, int scope, const std::string& filter, int size_limit,
               const std::string& attribute, Outcome& failed) {
  char no_attrs[] = LDAP_NO_ATTRS;  // only the DN comes back, never a member list
  std::string wanted = attribute;
  char* attrs[] = {attribute.empty() ? no_attrs : wanted.data(), nullptr};
  timeval limit = ToTimeval(timeout_);
  int msgid = 0;
  int rc = ldap_search_ext(ld_, base.c_str(), scope, filter.c_str(), attrs, 0, nullptr, nullptr,
                           &limit, size_limit, &msgid);
  if (rc != LDAP_SUCCESS) {
    failed = Outcome{rc, base::Error("search: " + Describe(ld_, rc)), {}, {}};
    return -1;
  }
  return msgid;
}

Outcome Conn::Search(std::string_view base, bool subtree, std::string_view filter, int size_limit,
                     std::string_view attribute) {
  Outcome failed;
  const std::string attr(attribute);
  int msgid = Send(std::string(base), subtree ? LDAP_SCOPE_SUBTREE : LDAP_SCOPE_BASE,
                   std::string(filter), size_limit, attr, failed);
  if (msgid < 0) return failed;
  return Finish(msgid, "search", true, attr);
}

std::vector<Outcome> Conn::SearchEach(const std::vector<std::string>& bases,
                                      std::string_view filter, int size_limit) {
  const std::string filter_text(filter);
  std::vector<Outcome> out(bases.size());
  std::vector<int> ids(bases.size(), -1);
  std::size_t sent = 0;
  for (; sent < bases.size(); ++sent) {
    ids[sent] = Send(bases[sent], LDAP_SCOPE_BASE, filter_text, size_limit, {}, out[sent]);
    if (ids[sent] < 0) break;
  }
  // libldap keeps the answers to the other requests while it waits for one.
  const Outcome* lost = nullptr;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    if (lost != nullptr) {
      out[i] = Outcome{lost->code, lost->error, {}, {}};
      continue;
    }
    // Past the last one sent, out[i] holds the failure to send it.
    if (i < sent) out[i] = Finish(ids[i], "search", true);
    if (i >= sent || out[i].code < 0) lost = &out[i];
  }
  return out;
}

Outcome Conn::Finish(int msgid, const char* what, bool entries, const std::string& attribute) {
  timeval tv = ToTimeval(timeout_);
  LDAPMessage* res = nullptr;
  int rc = ldap_result(ld_, msgid, LDAP_MSG_ALL, &tv, &res);
  if (rc == 0) {
    (void)ldap_abandon_ext(ld_, msgid, nullptr, nullptr);
    return Outcome{LDAP_TIMEOUT,
                   base::Error(std::string(what) + ": no answer within " + Seconds(timeout_)),
                   {},
                   {}};
  }
  if (rc < 0 || res == nullptr) {
    int code = LDAP_OTHER;
    (void)ldap_get_option(ld_, LDAP_OPT_RESULT_CODE, &code);
    if (res != nullptr) ldap_msgfree(res);
    return Outcome{code, base::Error(std::string(what) + ": " + Describe(ld_, code)), {}, {}};
  }
  Outcome out;
  if (entries) {
    for (LDAPMessage* e = ldap_first_entry(ld_, res); e != nullptr; e = ldap_next_entry(ld_, e)) {
      char* dn = ldap_get_dn(ld_, e);
      if (dn == nullptr) continue;
      out.dns.emplace_back(dn);
      ldap_memfree(dn);
      if (attribute.empty()) continue;
      std::vector<std::string>& got = out.values.emplace_back();
      if (berval** vals = ldap_get_values_len(ld_, e, attribute.c_str()); vals != nullptr) {
        for (berval** v = vals; *v != nullptr; ++v) got.emplace_back((*v)->bv_val, (*v)->bv_len);
        ldap_value_free_len(vals);
      }
    }
  }
  int code = LDAP_OTHER;
  char* diag = nullptr;
  rc = ldap_parse_result(ld_, res, &code, nullptr, &diag, nullptr, nullptr, 1);
  if (rc != LDAP_SUCCESS) {
    code = rc;
  }
  out.code = code;
  if (code != LDAP_SUCCESS) {
    std::string text = std::string(what) + ": " + ldap_err2string(code);
    if (diag != nullptr && *diag != '\0') text += " (" + std::string(diag) + ")";
    out.error = base::Error(std::move(text));
  }
  if (diag != nullptr) ldap_memfree(diag);
  return out;
}

}  // namespace varuzozor::ldapauth::internal

// Server TLS contexts (OpenSSL only).
#include "ftpd/engine/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "ftpd/engine/engine.h"

namespace varuzozor::ftpd::engine {
namespace {

base::Status OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  std::string msg(what);
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return base::Error(msg);
}

int TagIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Called for every session ticket the server makes (TLS 1.2 and 1.3): the
// ticket carries the tag of the connection that made it.
int TagTicket(SSL* ssl, void*) {
  const auto* tag = static_cast<const std::string*>(SSL_get_ex_data(ssl, TagIndex()));
  SSL_SESSION* sess = SSL_get0_session(ssl);
  if (tag != nullptr && !tag->empty() && sess != nullptr) {
    SSL_SESSION_set1_ticket_appdata(sess, tag->data(), tag->size());
  }
  return 1;
}

}  // namespace

void SetSessionTag(SSL* ssl, const std::string* tag) {
  SSL_set_ex_data(ssl, TagIndex(), const_cast<std::string*>(tag));
}

void TagSession(SSL* ssl, const std::string& tag) {
  // Sessions resumed by their id (TLS 1.2 without tickets) are this object
  // in the server's cache.
  SSL_SESSION* sess = SSL_get0_session(ssl);
  if (sess != nullptr) SSL_SESSION_set1_ticket_appdata(sess, tag.data(), tag.size());
}

std::optional<std::string> ResumedSessionTag(SSL* ssl) {
  if (SSL_session_reused(ssl) != 1) return std::nullopt;
  SSL_SESSION* sess = SSL_get0_session(ssl);
  void* data = nullptr;
  size_t len = 0;
  if (sess == nullptr || SSL_SESSION_get0_ticket_appdata(sess, &data, &len) != 1 ||
      data == nullptr || len == 0) {
    return std::nullopt;
  }
  return std::string(static_cast<const char*>(data), len);
}

void SessionAccounts::Set(const std::string& tag, std::optional<std::string> account) {
  base::MutexLock lock(mu_);
  accounts_[tag] = std::move(account);
}

void SessionAccounts::Forget(const std::string& tag) {
  base::MutexLock lock(mu_);
  accounts_.erase(tag);
}

SessionAccounts::Verdict SessionAccounts::Check(const std::string& tag,
                                                const std::string& account) const {
  base::MutexLock lock(mu_);
  auto it = accounts_.find(tag);
  if (it == accounts_.end()) return Verdict::kNo;
  if (!it->second) return Verdict::kPending;
  return *it->second == account ? Verdict::kSameAccount : Verdict::kNo;
}

base::Result<TLSContext> NewServerTLSContext() {
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return OpenSSLError("creating a TLS context");
  TLSContext ctx(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                               SSL_OP_NO_COMPRESSION);
  // Data connections resume the control connection's session; a context id
  // is needed for a server cache to hand sessions out.
  static const unsigned char kSessionContext[] = "varuzozor-ftps";
  SSL_CTX_set_session_id_context(raw, kSessionContext, sizeof(kSessionContext) - 1);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(raw, 4096);
  SSL_CTX_set_timeout(raw, 3600);
  // Tickets name the control connection they came from (see tls.h).
  SSL_CTX_set_session_ticket_cb(raw, TagTicket, nullptr, nullptr);
  return ctx;
}

base::Result<TLSContext> NewServerTLSContext(std::string_view cert_pem, std::string_view key_pem) {
  VZ_ASSIGN_OR_RETURN(TLSContext ctx, NewServerTLSContext());
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (leaf == nullptr) {
    BIO_free(cb);
    return OpenSSLError("reading the certificate");
  }
  int ok = SSL_CTX_use_certificate(ctx.get(), leaf);
  X509_free(leaf);
  if (ok != 1) {
    BIO_free(cb);
    return OpenSSLError("using the certificate");
  }
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra) != 1) {
      X509_free(extra);
      BIO_free(cb);
      return OpenSSLError("adding a chain certificate");
    }
  }
  ERR_clear_error();  // the end of the PEM text
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (key == nullptr) return OpenSSLError("reading the private key");
  ok = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (ok != 1) return OpenSSLError("using the private key");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return OpenSSLError("the private key does not match the certificate");
  }
  return ctx;
}

}  // namespace varuzozor::ftpd::engine

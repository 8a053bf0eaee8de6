// The TLS certificate and its key, through OpenSSL.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

#include "base/file.h"
#include "base/random.h"
#include "keys/files.h"
#include "keys/keys.h"

namespace varuzozor::keys {

namespace {

constexpr std::size_t kMaxPemFile = 1 << 20;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// The first queued OpenSSL error as text (the queue is cleared).
std::string SslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

BioPtr MemBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Refuses every passphrase request: key files must be unencrypted, and the
// default callback would prompt on the controlling terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

base::Result<std::vector<std::shared_ptr<X509>>> ParseChain(std::string_view pem) {
  if (pem.size() > INT_MAX) return base::Error("certificate file is too large");
  BioPtr bio = MemBio(pem);
  std::vector<std::shared_ptr<X509>> chain;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
    if (cert == nullptr) break;
    chain.emplace_back(cert, X509_free);
  }
  unsigned long err = ERR_peek_last_error();
  // Running out of PEM blocks is how the loop ends; anything else is damage.
  if (!chain.empty() && ERR_GET_LIB(err) == ERR_LIB_PEM &&
      ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return chain;
  }
  if (chain.empty()) {
    ERR_clear_error();
    return base::Error("no certificate found");
  }
  return base::Error(SslError("reading a certificate failed"));
}

base::Result<std::shared_ptr<EVP_PKEY>> ParsePrivateKey(std::string_view pem) {
  if (pem.size() > INT_MAX) return base::Error("key file is too large");
  BioPtr bio = MemBio(pem);
  // Reads PKCS#8 ("PRIVATE KEY"), PKCS#1 ("RSA PRIVATE KEY") and SEC 1 ("EC PRIVATE KEY").
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
  if (key == nullptr) {
    ERR_clear_error();
    return base::Error("no unencrypted private key found (PKCS#8, PKCS#1 or SEC 1 PEM)");
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

base::Status AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return base::Error(SslError(std::string("adding ") + OBJ_nid2sn(nid)));
  }
  return base::OkStatus();
}

// The host name when it is a plain DNS-style name; anything else is left out
// of the certificate rather than written into it.
std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name = buf;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return "";
  }
  return name;
}

// `t` plus whole calendar years, in UTC (29 February moves on to 1 March).
time_t AddYears(time_t t, int years) {
  struct tm tm;
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  return timegm(&tm);
}

}  // namespace

base::Status TlsCertificate::UseIn(SSL_CTX* ctx) const {
  if (chain.empty() || !key) return base::Error("empty certificate");
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    return base::Error(SslError("installing the certificate"));
  }
  SSL_CTX_clear_chain_certs(ctx);
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // add1 takes its own reference.
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return base::Error(SslError("installing the certificate chain"));
    }
  }
  return base::OkStatus();
}

base::Result<TlsCertificate> ParseKeyPair(std::string cert_pem, std::string key_pem,
                                          std::string_view cert_name, std::string_view key_name) {
  auto chain = ParseChain(cert_pem);
  if (!chain.ok()) return base::Wrap(chain.status(), cert_name);
  auto key = ParsePrivateKey(key_pem);
  if (!key.ok()) return base::Wrap(key.status(), key_name);
  if (X509_check_private_key((*chain)[0].get(), key->get()) != 1) {
    ERR_clear_error();
    return base::Error(std::string(key_name) + ": the private key does not match the certificate " +
                       std::string(cert_name));
  }
  TlsCertificate out;
  out.chain = std::move(*chain);
  out.key = std::move(*key);
  out.cert_pem = std::move(cert_pem);
  out.key_pem = std::move(key_pem);
  return out;
}

namespace {

base::Result<TlsCertificate> LoadPair(const std::string& cert_file, const std::string& key_file) {
  VZ_ASSIGN_OR_RETURN(std::string cert_pem, base::ReadFileLimited(cert_file, kMaxPemFile));
  VZ_ASSIGN_OR_RETURN(std::string key_pem, base::ReadFileLimited(key_file, kMaxPemFile));
  return ParseKeyPair(std::move(cert_pem), std::move(key_pem), cert_file, key_file);
}

}  // namespace

base::Result<SelfSignedPem> SelfSigned() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Error(SslError("generating an ECDSA P-256 key"));

  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return base::Error(SslError("making a certificate"));
  }
  // Serial: 127 random bits, so the number is in [0, 2^127).
  unsigned char serial_bytes[16];
  VZ_RETURN_IF_ERROR(base::RandomBytes(serial_bytes, sizeof serial_bytes));
  serial_bytes[0] &= 0x7F;
  BnPtr serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return base::Error(SslError("setting the serial number"));
  }

  std::vector<std::string> dns = {"localhost"};
  if (std::string host = HostName(); !host.empty()) dns.push_back(host);

  NamePtr name(X509_NAME_new());
  const std::string& cn = dns.back();
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return base::Error(SslError("setting the names"));
  }

  time_t now = ::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) == nullptr) {
    return base::Error(SslError("setting the start of validity"));
  }
  time_t end = AddYears(now, 5);
  if (ASN1_TIME_set(X509_getm_notAfter(cert.get()), end) == nullptr) {
    return base::Error(SslError("setting the end of validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return base::Error(SslError("setting the key"));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san;
  for (const std::string& d : dns) san += "DNS:" + d + ",";
  san += "IP:127.0.0.1,IP:::1";
  VZ_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature"));
  VZ_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth"));
  VZ_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE"));
  VZ_RETURN_IF_ERROR(AddExtension(cert.get(), &ctx, NID_subject_alt_name, san.c_str()));

  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return base::Error(SslError("signing the certificate"));
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return base::Error(SslError("encoding the certificate"));
  }
  return SelfSignedPem{BioText(cert_bio.get()), BioText(key_bio.get())};
}

base::Result<TlsCertificate> Certificate(const std::string& data_dir, const std::string& cert_file,
                                         const std::string& key_file) {
  if (!cert_file.empty()) return LoadPair(cert_file, key_file);

  const std::string cert_path = data_dir + "/" + kCertFile;
  const std::string key_path = data_dir + "/" + kKeyFile;
  auto loaded = LoadPair(cert_path, key_path);
  if (loaded.ok()) return loaded;
  // Any failure may be another process halfway through writing the pair:
  // look again once it is done, and make a pair only if one is still missing.
  auto lock = internal::KeyLock::Take(data_dir);
  if (!lock.ok()) return base::ErrnoOf(loaded.status()) == ENOENT ? lock.status() : loaded;
  loaded = LoadPair(cert_path, key_path);
  if (loaded.ok() || base::ErrnoOf(loaded.status()) != ENOENT) return loaded;

  auto made = SelfSigned();
  if (!made.ok()) return base::Wrap(made.status(), "creating self-signed certificate");
  // One unit: the old certificate goes first, so that a stop at any point
  // leaves a file missing (and the next start makes a new pair), never a key
  // beside a certificate it does not belong to.
  if (::unlink(cert_path.c_str()) != 0 && errno != ENOENT) {
    return base::ErrnoError("remove " + cert_path, errno);
  }
  VZ_RETURN_IF_ERROR(internal::WriteKeyFile(key_path, made->key_pem, /*replace=*/true));
  base::AtomicWriteOptions options;
  options.mode = 0644;
  options.keep_attributes = false;
  VZ_RETURN_IF_ERROR(base::WriteFileAtomic(cert_path, made->cert_pem, options));
  return ParseKeyPair(std::move(made->cert_pem), std::move(made->key_pem), cert_path, key_path);
}

}  // namespace varuzozor::keys

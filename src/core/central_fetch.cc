#include "core/central_fetch.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "base/digest.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "core/version.h"
#include "hooks/curl.h"

namespace varuzozor::core {

namespace {

constexpr long kTimeoutMs = 20'000;
// A CA file is certificates, not data: this bounds what is read of it.
constexpr std::size_t kMaxCaFile = 4 << 20;

// What the pin check saw during the handshake.
struct PinState {
  std::string pin;  // the 64 hex digits without colons; empty: no pin
  enum { kNotChecked, kNoCertificate, kMismatch, kMatch } outcome = kNotChecked;
};

// Replaces the whole chain and host name check when a pin is set: the
// server's own certificate must be the pinned one, whoever signed it.
int CheckPin(X509_STORE_CTX* store, void* arg) {
  auto* state = static_cast<PinState*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf == nullptr) {
    state->outcome = PinState::kNoCertificate;
    X509_STORE_CTX_set_error(store, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    return 0;
  }
  unsigned char* der = nullptr;
  int n = i2d_X509(leaf, &der);
  if (n <= 0) {
    state->outcome = PinState::kMismatch;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  bool ok = PinMatches(std::string_view(reinterpret_cast<const char*>(der), n), state->pin);
  OPENSSL_free(der);
  state->outcome = ok ? PinState::kMatch : PinState::kMismatch;
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return ok ? 1 : 0;
}

// libcurl hands over each connection's TLS context before the handshake.
CURLcode SetUpTls(CURL*, void* ssl_ctx, void* arg) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  auto* state = static_cast<PinState*>(arg);
  if (!state->pin.empty()) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &CheckPin, state);
  }
  return CURLE_OK;
}

struct Sink {
  std::string body;
  bool too_large = false;
  std::string status_line;

  static size_t Write(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<Sink*>(self);
    std::size_t len = size * n;
    if (s->body.size() + len > kCentralMaxAnswer) {
      s->too_large = true;
      return 0;  // ends the transfer
    }
    s->body.append(data, len);
    return len;
  }
  static size_t Header(char* data, size_t size, size_t n, void* self) {
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) static_cast<Sink*>(self)->status_line = std::string(line);
    return size * n;
  }
};

// "HTTP/1.1 403 Forbidden\r\n" -> "403 Forbidden".
std::string StatusText(std::string line, long status) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::size_t sp = line.find(' ');
  if (sp == std::string::npos) return std::to_string(status);
  return line.substr(sp + 1);
}

std::string Hidden(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + 7)) {
    text.replace(at, token.size(), "(token)");
  }
  return text;
}

int CountCertificates(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                BIO_free);
  if (!bio) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  return n;
}

}  // namespace

bool PinMatches(std::string_view der, std::string_view hex) {
  std::string digits(hex);
  digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());
  auto want = base::HexDecode(digits);
  if (!want || want->size() != 32) return false;
  base::Sha256Digest got = base::Sha256(der);
  return CRYPTO_memcmp(got.data(), want->data(), 32) == 0;
}

base::Result<boost::json::object> FetchCentral(const config::CentralConfig& c,
                                               std::stop_token stop) {
  PinState pin;
  pin.pin = c.cert_sha256;
  pin.pin.erase(std::remove(pin.pin.begin(), pin.pin.end(), ':'), pin.pin.end());
  std::string ca_pem;
  if (!c.ca_file.empty()) {
    VZ_ASSIGN_OR_RETURN(ca_pem, base::ReadFileLimited(c.ca_file, kMaxCaFile));
    if (CountCertificates(ca_pem) == 0) return base::Error("ca_file holds no certificate");
  }

  std::string url = c.url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/api/central/config";
  // Only the sections taken here come back (the names are validated words).
  // A central server that does not know the parameter sends all of them,
  // which the caller takes its own from, as before.
  std::string asked;
  for (const std::string& name : c.SectionsOrDefault()) asked += (asked.empty() ? "" : ",") + name;
  url += "?sections=" + asked;

  hooks::internal::CurlTransfer http;
  CURL* h = http.easy();
  Sink sink;
  hooks::internal::CurlList headers;
  if (!headers.Append("Authorization: Bearer " + hooks::internal::OneLine(c.token)) ||
      !headers.Append("Accept: application/json")) {
    return base::Error("the central server did not answer: out of memory");
  }
  std::string agent = std::string("tarnwick/") + kVersion;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &SetUpTls);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &pin);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Sink::Write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Sink::Header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (!pin.pin.empty()) {
    // The pin decides alone; CheckPin replaces the chain check, and the
    // name the certificate was made for does not matter.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_pem.empty()) {
      // Exactly these certificates, not the system's as well.
      curl_blob blob{ca_pem.data(), ca_pem.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }

  hooks::internal::CurlTransfer::Outcome out;
  {
    std::stop_callback abort(stop, [&http] { http.Abort(); });
    out = http.Perform();
  }
  if (pin.outcome == PinState::kNoCertificate) {
    return base::Error("the central server sent no certificate");
  }
  if (pin.outcome == PinState::kMismatch) {
    return base::Error("the central server's certificate is not the one pinned in cert_sha256");
  }
  if (sink.too_large) return base::Error("the central server's answer is too large");
  if (out.code != CURLE_OK) {
    return base::Error("the central server did not answer: " + Hidden(out.error, c.token));
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    std::string why;
    if (auto v = base::ParseJson(sink.body); v.ok() && v->is_object()) {
      if (const auto* e = v->as_object().if_contains("error"); e && e->is_string()) {
        why = std::string(e->get_string());
      }
    }
    if (why.empty()) why = StatusText(sink.status_line, status);
    return base::Error("the central server refused: " + Hidden(why, c.token));
  }
  auto v = base::ParseJson(sink.body, base::JsonLimits{kCentralMaxAnswer, 64});
  if (!v.ok() || !v->is_object()) {
    return base::Error("the central server's answer is not a set of settings");
  }
  auto* sections = v->as_object().if_contains("sections");
  if (sections == nullptr || !sections->is_object()) {
    return base::Error("the central server's answer is not a set of settings");
  }
  return std::move(sections->as_object());
}

}  // namespace varuzozor::core

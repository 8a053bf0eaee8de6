#include "totp/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>

#include "base/encoding.h"
#include "base/password.h"
#include "base/random.h"

namespace varuzozor::totp {
namespace {

constexpr int64_t kPeriodSeconds = 30;

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// Percent-escapes every byte outside `keep` and the unreserved characters.
std::string Escape(std::string_view s, std::string_view keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && space_as_plus) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A path segment keeps the sub-delimiters that cannot end it.
std::string EscapeSegment(std::string_view s) { return Escape(s, "$&+:=@", false); }
std::string EscapeQuery(std::string_view s) { return Escape(s, "", true); }

}  // namespace

base::Result<std::string> NewSecret() {
  std::array<unsigned char, 20> key{};
  VZ_RETURN_IF_ERROR(base::RandomBytes(key.data(), key.size()));
  return base::Base32Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

base::Result<std::string> Code(std::string_view secret, uint64_t counter) {
  std::string text = WithoutBlanks(secret);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::optional<std::string> key = base::Base32Decode(text);
  if (!key) return base::Error("the secret is not valid base32");

  std::array<unsigned char, 8> msg{};
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(counter & 0xff);
    counter >>= 8;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg.data(), msg.size(),
           mac.data(), &mac_len) == nullptr ||
      mac_len != 20) {
    return base::Error("computing HMAC-SHA1 failed");
  }
  const unsigned offset = mac[19] & 0x0f;
  const uint32_t value = (uint32_t{mac[offset]} & 0x7f) << 24 | uint32_t{mac[offset + 1]} << 16 |
                         uint32_t{mac[offset + 2]} << 8 | uint32_t{mac[offset + 3]};
  std::string digits(6, '0');
  uint32_t rest = value % 1000000;
  for (int i = 5; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  return digits;
}

Verdict Verify(std::string_view secret, std::string_view code, base::SysTime now, uint64_t last) {
  const std::string typed = WithoutBlanks(code);
  if (typed.size() != 6) return {};
  const int64_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return {};
  const uint64_t t = static_cast<uint64_t>(seconds / kPeriodSeconds);
  for (uint64_t step : {t - 1, t, t + 1}) {
    if (step == UINT64_MAX) continue;  // t was 0: there is no previous period
    base::Result<std::string> want = Code(secret, step);
    if (!want.ok()) return {};
    if (base::ConstantTimeEqual(*want, typed) && step > last) return {step, true};
  }
  return {};
}

std::string URI(std::string_view issuer, std::string_view account, std::string_view secret) {
  std::string uri = "otpauth://totp/" + EscapeSegment(issuer) + ":" + EscapeSegment(account);
  uri += "?algorithm=SHA1&digits=6&issuer=" + EscapeQuery(issuer) + "&period=30&secret=" +
         EscapeQuery(secret);
  return uri;
}

}  // namespace varuzozor::totp

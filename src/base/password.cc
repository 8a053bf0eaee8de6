#include "base/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/random.h"

namespace varuzozor::base {

namespace {
constexpr std::size_t kMaxPassword = 72;
}

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (password.size() > kMaxPassword) {
    return Error("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) {
    return Error("bcrypt: password contains a NUL character");
  }
  unsigned char rnd[16];
  VZ_RETURN_IF_ERROR(RandomBytes(rnd, sizeof rnd));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), reinterpret_cast<char*>(rnd),
                       sizeof rnd, setting, sizeof setting) == nullptr) {
    return ErrnoError("bcrypt: making a salt", errno);
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return Error("bcrypt: hashing failed");
  return std::string(out);
}

bool IsBcryptHash(std::string_view h) {
  // $2b$10$ + 53 characters of salt and hash.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  int cost = (h[4] - '0') * 10 + (h[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < h.size(); ++i) {
    char c = h[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '.' || c == '/')) {
      return false;
    }
  }
  return true;
}

bool BcryptCompare(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash) || password.size() > kMaxPassword ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), h(hash);
  const char* out = crypt_rn(pw.c_str(), h.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace varuzozor::base

#include "base/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "base/encoding.h"

namespace varuzozor::base {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out;
  unsigned int len = 0;
  // Fails only when OpenSSL cannot allocate; a wrong digest would be worse
  // than stopping.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != out.size()) {
    std::abort();
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  Sha256Digest d = Sha256(data);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace varuzozor::base

#include "config/authorized_key.h"

#include <libssh/libssh.h>

#include <cstdlib>
#include <memory>

namespace varuzozor::config {

namespace {

bool Space(char c) { return c == ' ' || c == '\t'; }

std::string_view NextField(std::string_view& rest) {
  while (!rest.empty() && Space(rest.front())) rest.remove_prefix(1);
  std::size_t n = 0;
  while (n < rest.size() && !Space(rest[n])) ++n;
  std::string_view f = rest.substr(0, n);
  rest.remove_prefix(n);
  return f;
}

bool IsKeyType(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  std::string n(name);
  return ssh_key_type_from_name(n.c_str()) != SSH_KEYTYPE_UNKNOWN;
}

}  // namespace

std::optional<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  if (line.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  while (!line.empty() && Space(line.front())) line.remove_prefix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  AuthorizedKey k;
  std::string_view rest = line;
  std::string_view first = NextField(rest);
  if (!IsKeyType(first)) {
    // Options come first; quoted parts may hold spaces.
    std::size_t i = 0;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && quoted && i + 1 < line.size()) {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (Space(c) && !quoted) {
        break;
      }
    }
    if (quoted) return std::nullopt;
    k.options = std::string(line.substr(0, i));
    rest = line.substr(i);
    first = NextField(rest);
    if (!IsKeyType(first)) return std::nullopt;
  }
  k.type = std::string(first);
  std::string b64(NextField(rest));
  if (b64.empty()) return std::nullopt;
  while (!rest.empty() && Space(rest.front())) rest.remove_prefix(1);
  k.comment = std::string(rest);

  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(k.type.c_str()), &key) !=
      SSH_OK) {
    return std::nullopt;
  }
  std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(key, ssh_key_free);
  // The blob names its own type; it must be the one the line names (the
  // RSA signature names such as rsa-sha2-256 are not key types of a line).
  const char* actual = ssh_key_type_to_char(ssh_key_type(key));
  if (actual == nullptr || k.type != actual) return std::nullopt;
  char* canonical = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &canonical) != SSH_OK || canonical == nullptr) {
    return std::nullopt;
  }
  k.blob = canonical;
  ssh_string_free_char(canonical);
  return k;
}

std::optional<std::string> AuthorizedKeyBlob(std::string_view line) {
  auto k = ParseAuthorizedKey(line);
  if (!k) return std::nullopt;
  return k->blob;
}

}  // namespace varuzozor::config

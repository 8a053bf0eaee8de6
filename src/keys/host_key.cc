// The SSH host key, through libssh.
#include <libssh/libssh.h>

#include <cerrno>

#include "base/file.h"
#include "keys/files.h"
#include "keys/keys.h"

namespace varuzozor::keys {

namespace {

// Generous for any key type; a larger file is not a key.
constexpr std::size_t kMaxKeyFile = 1 << 20;
constexpr std::size_t kPemColumns = 70;  // as OpenSSH writes its own keys

using KeyPtr = std::shared_ptr<ssh_key_struct>;

// Refuses every passphrase request: host keys must be unencrypted, and without
// this libssh would let OpenSSL prompt on the controlling terminal.
int NoPassphrase(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

base::Result<ssh_key> Import(const std::string& text) {
  ssh_key key = nullptr;
  if (text.find('\0') != std::string::npos ||
      ssh_pki_import_privkey_base64(text.c_str(), nullptr, NoPassphrase, nullptr, &key) != SSH_OK ||
      key == nullptr) {
    if (key != nullptr) ssh_key_free(key);
    return base::Error(
        "not an unencrypted private key in the OpenSSH, PKCS#1, PKCS#8 or SEC 1 PEM form");
  }
  if (!ssh_key_is_private(key)) {
    ssh_key_free(key);
    return base::Error("the file holds no private key");
  }
  return key;
}

// Rewraps the one long base64 line libssh writes into lines of kPemColumns.
std::string Rewrap(std::string_view pem) {
  std::string out;
  std::string body;
  std::size_t pos = 0;
  while (pos < pem.size()) {
    std::size_t end = pem.find('\n', pos);
    if (end == std::string_view::npos) end = pem.size();
    std::string_view line = pem.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    if (line.starts_with("-----BEGIN")) {
      out.append(line).push_back('\n');
    } else if (line.starts_with("-----END")) {
      for (std::size_t i = 0; i < body.size(); i += kPemColumns) {
        out.append(body, i, kPemColumns).push_back('\n');
      }
      body.clear();
      out.append(line).push_back('\n');
    } else {
      body.append(line);
    }
  }
  return out;
}

base::Result<std::string> Generate() {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK || key == nullptr) {
    return base::Error("generating an Ed25519 host key failed");
  }
  KeyPtr owned(key, ssh_key_free);
  // For Ed25519, libssh writes the OpenSSH private key format with an empty
  // comment, which OpenSSH's own tools read.
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &b64) != SSH_OK ||
      b64 == nullptr) {
    return base::Error("encoding the host key failed");
  }
  std::string text = Rewrap(b64);
  ssh_string_free_char(b64);
  if (!text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) {
    return base::Error("encoding the host key gave an unexpected format");
  }
  return text;
}

}  // namespace

class SignerMaker {
 public:
  static Signer Make(ssh_key key, std::string pem, std::string path) {
    return Signer(KeyPtr(key, ssh_key_free), std::move(pem), std::move(path));
  }
};

base::Result<ssh_key_struct*> Signer::NewKey() const {
  // Re-importing the text is the one public way libssh offers to copy a private key.
  return Import(pem_);
}

std::string Signer::PublicKey() const {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key_.get(), &b64) != SSH_OK || b64 == nullptr) return "";
  std::string line = std::string(ssh_key_type_to_char(ssh_key_type(key_.get()))) + " " + b64;
  ssh_string_free_char(b64);
  return line;
}

std::string Signer::Fingerprint() const {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key_.get(), &pub) != SSH_OK) return "";
  KeyPtr owned(pub, ssh_key_free);
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) return "";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return "";
  std::string out = text;
  ssh_string_free_char(text);
  return out;
}

base::Result<Signer> HostKey(const std::string& data_dir, const std::string& host_key_file) {
  const bool configured = !host_key_file.empty();
  const std::string path = configured ? host_key_file : data_dir + "/" + kHostKeyFile;
  auto text = base::ReadFileLimited(path, kMaxKeyFile);
  if (!text.ok()) {
    if (configured || base::ErrnoOf(text.status()) != ENOENT) return text.status();
    VZ_ASSIGN_OR_RETURN(internal::KeyLock lock, internal::KeyLock::Take(data_dir));
    // Whoever held the lock before us may have made it.
    text = base::ReadFileLimited(path, kMaxKeyFile);
    if (!text.ok()) {
      if (base::ErrnoOf(text.status()) != ENOENT) return text.status();
      VZ_ASSIGN_OR_RETURN(std::string pem, Generate());
      base::Status written = internal::WriteKeyFile(path, pem, /*replace=*/false);
      if (base::ErrnoOf(written) == EEXIST) {
        // Made meanwhile by a writer that does not lock: its key wins.
        text = base::ReadFileLimited(path, kMaxKeyFile);
        if (!text.ok()) return text.status();
      } else if (!written.ok()) {
        return written;
      } else {
        text = std::move(pem);
      }
    }
  }
  auto key = Import(*text);
  if (!key.ok()) return base::Wrap(key.status(), path);
  return SignerMaker::Make(*key, std::move(*text), path);
}

}  // namespace varuzozor::keys

// Host key and certificate: the key material the file servers need.
//
// Owns: the SSH host key of the SFTP servers ("sftp-host-key", Ed25519 in the
// OpenSSH private key format) and the TLS certificate and key of the FTPS
// servers and of a non-loopback administration page ("ftps-cert.pem",
// "ftps-key.pem", ECDSA P-256, self-signed). Both are created in the data folder
// on first use unless the configuration names files of its own; files the
// configuration names are only ever read.
// Uses: base, libssh (host keys), OpenSSL (certificates). Thread safety: free
// functions without shared state; a Signer or TlsCertificate is immutable once
// returned and may be shared between threads. Creating the files of the data
// folder happens under a lock on "keys.lock" there, so two threads or two
// processes starting at once on one data folder make one key and one
// certificate, and both use them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

// Opaque types of libssh and OpenSSL, so that users of this header need not
// include those libraries' headers.
struct ssh_key_struct;
struct x509_st;
struct evp_pkey_st;
struct ssl_ctx_st;

namespace varuzozor::keys {

// File names in the data folder.
inline constexpr char kHostKeyFile[] = "sftp-host-key";
inline constexpr char kCertFile[] = "ftps-cert.pem";
inline constexpr char kKeyFile[] = "ftps-key.pem";

// An SSH host key, as the SSH transport needs it.
class Signer {
 public:
  // The key; borrowed, valid as long as any copy of this Signer lives.
  ssh_key_struct* key() const { return key_.get(); }
  // A new key object of the caller's own (free it with ssh_key_free), for
  // libssh calls that take ownership, such as SSH_BIND_OPTIONS_IMPORT_KEY.
  base::Result<ssh_key_struct*> NewKey() const;
  // The public key as an authorized_keys line without comment,
  // e.g. "ssh-ed25519 AAAA...".
  std::string PublicKey() const;
  // The SHA-256 fingerprint as OpenSSH shows it ("SHA256:...").
  std::string Fingerprint() const;
  // The file the key came from.
  const std::string& path() const { return path_; }

 private:
  friend class SignerMaker;
  Signer(std::shared_ptr<ssh_key_struct> key, std::string pem, std::string path)
      : key_(std::move(key)), pem_(std::move(pem)), path_(std::move(path)) {}

  std::shared_ptr<ssh_key_struct> key_;
  std::string pem_;  // the private key text, to make independent copies from
  std::string path_;
};

// A certificate chain (leaf first) with its private key.
struct TlsCertificate {
  std::vector<std::shared_ptr<x509_st>> chain;
  std::shared_ptr<evp_pkey_st> key;
  std::string cert_pem;  // the chain as PEM text, as loaded or made
  std::string key_pem;   // the private key as PEM text

  // Installs the chain and the key into a TLS context.
  base::Status UseIn(ssl_ctx_st* ctx) const;
};

// The PEM texts of a new self-signed certificate and of its key.
struct SelfSignedPem {
  std::string cert_pem;
  std::string key_pem;
};

// The SSH host key: `host_key_file` when it is set (never generated), else
// "sftp-host-key" in `data_dir`, generated when it does not exist. Accepts
// unencrypted keys in the OpenSSH, PKCS#1, PKCS#8 and SEC 1 forms; a file that
// does not parse gives "<path>: <why>".
base::Result<Signer> HostKey(const std::string& data_dir, const std::string& host_key_file);

// The TLS certificate: the configured pair when `cert_file` is set (never
// generated), else "ftps-cert.pem" and "ftps-key.pem" in `data_dir`, made anew
// when either does not exist.
base::Result<TlsCertificate> Certificate(const std::string& data_dir, const std::string& cert_file,
                                         const std::string& key_file);

// Loads a certificate chain and its private key from two PEM texts; `cert_name`
// and `key_name` name them in errors.
base::Result<TlsCertificate> ParseKeyPair(std::string cert_pem, std::string key_pem,
                                          std::string_view cert_name, std::string_view key_name);

// A new self-signed certificate for "localhost" and this computer's host name,
// with an ECDSA P-256 key (PKCS#8).
base::Result<SelfSignedPem> SelfSigned();

// Writes a private key file: missing folders are created with mode 0700, the
// file is written atomically with mode 0600, replacing an existing one.
base::Status WritePrivate(const std::string& path, std::string_view data);

// A file or folder whose mode lets other users of the computer at a key.
struct Exposure {
  std::string path;
  unsigned mode = 0;
  std::string reason;  // a sentence for the operator
};

// The problems of the data folder (writable by every user) and of the
// private key files, the data folder's own and `key_files` (readable or
// writable by every user). Files that don't exist are skipped.
std::vector<Exposure> CheckExposure(const std::string& data_dir,
                                    const std::vector<std::string>& key_files);

}  // namespace varuzozor::keys

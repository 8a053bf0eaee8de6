// One OpenSSH authorized_keys line: [options] key-type base64-key [comment].
//
// The key itself is decoded and checked by libssh; only the split of the line
// into its fields is done here. Uses: libssh. Thread safety: free functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varuzozor::config {

struct AuthorizedKey {
  std::string options;  // as written, empty when there are none
  std::string type;     // e.g. "ssh-ed25519"
  std::string blob;     // the key in canonical base64; equal keys have equal blobs
  std::string comment;
};

// Parses a line; nullopt when it holds no valid public key.
std::optional<AuthorizedKey> ParseAuthorizedKey(std::string_view line);
// The canonical key of a line, for comparing keys.
std::optional<std::string> AuthorizedKeyBlob(std::string_view line);

}  // namespace varuzozor::config

// authorized_keys lines: a line that parses has a key whose canonical form
// parses again to the same key, with or without its options and comment.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/authorized_key.h"
#include "fuzz_util.h"

namespace vz = varuzozor;
using vz::fuzz::Check;

// Feeds one line to both ParseAuthorizedKey and AuthorizedKeyBlob, which must agree on whether it
// holds a key and on its blob, then parses two lines rebuilt from the parsed fields.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Returning -1 keeps an oversized input out of the corpus, while 0 lets libFuzzer keep it.
  if (size > 16384) return -1;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto k = vz::config::ParseAuthorizedKey(line);
  auto blob = vz::config::AuthorizedKeyBlob(line);
  Check(k.has_value() == blob.has_value(), "ParseAuthorizedKey and AuthorizedKeyBlob disagree",
        line);
  if (!k) return 0;
  Check(*blob == k->blob, "blob differs between the two calls", line);
  Check(!k->type.empty() && !k->blob.empty(), "parsed key without type or blob", line);
  auto bare = vz::config::ParseAuthorizedKey(k->type + " " + k->blob);
  Check(bare && bare->blob == k->blob && bare->type == k->type && bare->options.empty() &&
            bare->comment.empty(),
        "the canonical line does not parse to the same key", line);
  // The separating space is added only with a comment, and options go in front, giving the order
  // options, type, blob, comment.
  std::string full = k->type + " " + k->blob + (k->comment.empty() ? "" : " " + k->comment);
  if (!k->options.empty()) full = k->options + " " + full;
  auto again = vz::config::ParseAuthorizedKey(full);
  Check(again && again->blob == k->blob && again->options == k->options &&
            again->comment == k->comment,
        "the rebuilt line does not parse to the same fields", line);
  return 0;
}

// The configuration decoder: whatever it accepts, its encoding decodes to
// an equal configuration and encodes to the same text; validation never
// crashes and never changes what an accepted file means on a second run.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_util.h"

namespace vz = varuzozor;
using vz::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 65536) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = vz::config::Decode(text);
  if (!c.ok()) return 0;
  std::string encoded = vz::config::Encode(*c);
  auto back = vz::config::Decode(encoded);
  Check(back.ok(), "the encoding of an accepted configuration does not decode", encoded);
  Check(*back == *c, "the encoding decodes to a different configuration", encoded);
  Check(vz::config::Encode(*back) == encoded, "encoding is not stable", encoded);

  vz::config::Config v = c->Clone();
  vz::base::Status first = v.Validate();
  if (first.ok()) {
    // Validation fills in defaults; the result must be a fixed point.
    std::string filled = vz::config::Encode(v);
    auto reread = vz::config::Decode(filled);
    Check(reread.ok(), "a validated configuration does not decode", filled);
    Check(reread->Validate().ok(), "a validated configuration fails validation when re-read",
          filled);
    Check(vz::config::Encode(*reread) == filled, "validation is not idempotent", filled);
  }
  return 0;
}

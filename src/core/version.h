// The program's version text, shown by `version`, in the status report and in
// the user agent of outgoing requests.
// Uses: nothing. Thread safety: a constant.
#pragma once

namespace varuzozor::core {

inline constexpr const char* kVersion = "1.0.3";

}  // namespace varuzozor::core
